#include "relay/src/lib.hpp"

namespace lorquin {

RelaySession::~RelaySession() = default;

}  // namespace lorquin
