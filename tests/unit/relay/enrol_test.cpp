// Relay 1.1 enrolment end to end against the fake relay (tests/fakes/relay_v1.py).
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "relay/src/codes.hpp"
#include "relay/src/http.hpp"
#include "relay/src/lib.hpp"
#include "tests/unit/relay/fake_relay.hpp"

namespace lorquin {
namespace {

namespace fs = std::filesystem;
using lorquin::testing::FakeRelay;
using lorquin::testing::read_file;

// Each test gets a fresh temporary directory, removed again in TearDown, so identity files never
// carry over between tests.
class Enrolment : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = lorquin::testing::make_temp_dir("enrol-"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path() const { return (dir_ / "relay-identity.json").string(); }
  // Below a regular file, so no directory can be made and nothing saved.
  std::string unsavable_path() const {
    // Creates an empty regular file named "blocker"; a path beneath it cannot be created, so
    // saving fails with "Not a directory".
    std::ofstream(dir_ / "blocker") << "";
    return (dir_ / "blocker" / "relay-identity.json").string();
  }
  // Files a pairing of `account` with key `k` under `code`, as an inviting
  // member would.
  PairingBlob file_pairing(const FakeRelay& relay, const std::string& account, const Bytes& k,
                           const std::string& code) const {
    // Uses only the first 32 bytes of k, so k must hold at least 32. The fake relay then serves
    // blob and token_hash under the blob's lookup key, and the blob is returned so tests can
    // compare its token.
    auto blob = make_pairing_blob(KeyView(k.data(), 32), account, code);
    EXPECT_TRUE(blob);
    relay.pairings({{blob->lookup, {{"account", account}, {"blob", blob->blob}, {"token_hash", blob->token_hash}}}});
    return *blob;
  }

  fs::path dir_;
};

// Collects keys in the object's own iteration order, which the order checks below depend on.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Keeps the permission bits, including setuid, setgid and sticky; a failed stat gives 0, so a
// missing file never matches 0600.
unsigned file_mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(Enrolment, CreateRegistersTheAccountAndSavesTheIdentity) {
  FakeRelay relay;
  auto identity = load_relay_identity(path());
  auto created = create_account_v1(identity, relay.url(), "", "linux", "Desk box");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->error, std::nullopt);
  // Points into `created`, which stays alive for the whole test.
  const std::string* code = &created->recovery_code;

  // The file: keys in enrolment order, private, and a complete identity.
  Json saved = Json::parse(read_file(path()));
  EXPECT_EQ(keys_of(saved), (std::vector<std::string>{"sk", "url", "account", "device", "k"}));
  EXPECT_EQ(saved["url"], relay.url());
  EXPECT_EQ(file_mode(path()), 0600u);
  auto reloaded = load_relay_identity(path());
  ASSERT_TRUE(identity_complete(reloaded));
  EXPECT_EQ(reloaded.fields, identity.fields);

  // The recovery code gives back the account and its key.
  auto parsed = parse_recovery_code_v1(*code);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->account_id, identity_field(identity, "account"));
  EXPECT_EQ(base64url_encode(parsed->account_key.view()), identity_field(identity, "k"));
  // "lqr1-" (5) plus a 16-character account plus "-" (1) plus 43 characters of base64url for a
  // 32-byte key make 65.
  EXPECT_EQ(code->size(), 65u);

  // What the relay received.
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/accounts");
  Json body = Json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"invite", "account", "pub", "kind", "name", "enroll_hash"}));
  EXPECT_EQ(body["kind"], "linux");
  // The device field is the short_id of the public key sent to the relay.
  EXPECT_EQ(short_id(*base64url_decode(body["pub"].get<std::string>())), identity_field(identity, "device"));
  EXPECT_EQ(open_device_name_v1(identity, body["name"].get<std::string>(), identity_field(identity, "device")),
            "Desk box");
  ASSERT_TRUE(relay.state()["accounts"].contains(parsed->account_id));

  // The registered enroll hash is what a later recovery must match.
  auto other = load_relay_identity((dir_ / "other.json").string());
  // Leading spaces and a trailing newline around the code must be tolerated.
  auto recovered = recover_account_v1(other, relay.url(), "  " + *code + "\n", "linux", "Spare");
  ASSERT_TRUE(recovered) << recovered.error();
  // Recovery adds a second device to the same account instead of creating a new one.
  EXPECT_EQ(relay.state()["accounts"][parsed->account_id]["devices"].size(), 2u);
  EXPECT_EQ(identity_field(other, "k"), identity_field(identity, "k"));
  EXPECT_NE(identity_field(other, "device"), identity_field(identity, "device"));
}

TEST_F(Enrolment, CreateRefusedLeavesNoFile) {
  FakeRelay relay;
  // The fake relay now demands invite "INV-1".
  relay.behave({{"invite", "INV-1"}});
  auto identity = load_relay_identity(path());
  EXPECT_EQ(create_account_v1(identity, relay.url(), "wrong", "linux", "x").error(), "That invite is not valid.");
  EXPECT_FALSE(fs::exists(path()));
  // A trailing slash on the relay URL still reaches the same endpoint.
  auto ok = create_account_v1(identity, relay.url() + "/", "INV-1", "linux", "x");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->error, std::nullopt);
  EXPECT_EQ(Json::parse(relay.requests().back()["body"].get<std::string>())["invite"], "INV-1");
}

TEST_F(Enrolment, RefusalKeepsAnExistingIdentity) {
  FakeRelay relay;
  // Every /v1/ request gets a 503 with an HTML body, which is reported only as "HTTP 503".
  relay.behave({{"rules", {{{"prefix", "/v1/"}, {"status", 503}, {"body", "<html>busy</html>"}}}}});
  std::ofstream(path()) << R"({"account":"old"})";
  auto identity = load_relay_identity(path());
  EXPECT_EQ(create_account_v1(identity, relay.url(), "", "linux", "x").error(), "HTTP 503");
  EXPECT_EQ(recover_account_v1(identity, relay.url(), recovery_code_v1("abc", Bytes(32, 1)), "linux", "x").error(),
            "HTTP 503");
  EXPECT_EQ(read_file(path()), R"({"account":"old"})");
}

// The relay accepted the account or device but the identity could not be
// written: that is a failure the user must hear about, not a success. A new
// account's recovery code comes back all the same: it is the only way into
// the account the relay registered.
TEST_F(Enrolment, AcceptedButUnsavedIsAnError) {
  FakeRelay relay;
  auto identity = load_relay_identity(unsavable_path());
  auto created = create_account_v1(identity, relay.url(), "", "linux", "x");
  ASSERT_TRUE(created) << created.error();
  // The result is still a success value carrying the recovery code; the save failure arrives in
  // its error field instead.
  EXPECT_EQ(created->error, "could not save the identity: Not a directory (os error 20)");
  EXPECT_EQ(relay.state()["accounts"].size(), 1u);
  auto parsed = parse_recovery_code_v1(created->recovery_code);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(relay.state()["accounts"].contains(parsed->account_id));
  auto elsewhere = load_relay_identity(path());
  // The code returned despite the failed save is enough to reach the account from another identity
  // file.
  ASSERT_TRUE(recover_account_v1(elsewhere, relay.url(), created->recovery_code, "linux", "y"));

  Bytes k(32, 5);
  file_pairing(relay, "1111222233334444", k, "ABCD-EFGH-JKMN-PQRS");
  auto joiner = load_relay_identity(unsavable_path());
  // A failed save on join is an outright error, since there is no recovery code to hand back.
  auto joined = join_by_pairing_code(joiner, relay.url(), "ABCD-EFGH-JKMN-PQRS", "linux", "y");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "could not save the identity: Not a directory (os error 20)");
  EXPECT_EQ(relay.state()["accounts"]["1111222233334444"]["devices"].size(), 1u);
}

TEST_F(Enrolment, JoinWithAPairingCode) {
  FakeRelay relay;
  Bytes k(32, 3);
  auto pairing = file_pairing(relay, "aaaabbbbccccdddd", k, "7K3M-9QXT-2HV4-PW8R");
  auto identity = load_relay_identity(path());
  // Typed in lower case with spaces, as a person might.
  auto joined = join_by_pairing_code(identity, relay.url(), "7k3m 9qxt-2hv4 pw8r", "linux", "Laptop");
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_TRUE(joined->is_object());

  auto saved = load_relay_identity(path());
  EXPECT_EQ(keys_of(saved.fields), (std::vector<std::string>{"sk", "url", "account", "device", "k"}));
  EXPECT_EQ(identity_field(saved, "account"), "aaaabbbbccccdddd");
  EXPECT_EQ(identity_field(saved, "k"), base64url_encode(k));
  EXPECT_EQ(file_mode(path()), 0600u);

  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Only the first group of the code is sent, as the lookup; the rest stays on the client to open
  // the blob.
  EXPECT_EQ(requests[0]["path"], "/v1/pair/7K3M");
  EXPECT_EQ(requests[0]["method"], "GET");
  Json body = Json::parse(requests[1]["body"].get<std::string>());
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"account", "pub", "kind", "name", "token"}));
  // The device registration presents the token carried inside the opened pairing blob.
  EXPECT_EQ(body["token"], pairing.token);
  EXPECT_EQ(open_device_name_v1(saved, body["name"].get<std::string>(), identity_field(saved, "device")), "Laptop");

  // The pairing is used up: a second join is refused by the relay, and the
  // first machine's file stays as it was.
  std::string before = read_file(path());
  auto again = load_relay_identity(path());
  EXPECT_EQ(join_by_pairing_code(again, relay.url(), "7K3M-9QXT-2HV4-PW8R", "linux", "x").error(),
            "unknown pairing code");
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(Enrolment, JoinFailures) {
  FakeRelay relay;
  Bytes k(32, 3);
  file_pairing(relay, "aaaabbbbccccdddd", k, "7K3M-9QXT-2HV4-PW8R");
  struct Case {
    std::string code;
    Json rules;
    std::string want;
    std::size_t requests;  // made for this case
  };
  // The first two codes are refused locally, before any request is made.
  const Case cases[] = {
      {"7K3M-9QXT-2HV4", Json::array(), std::string(kBadPairingCode), 0},
      {"7K3M-9QXT-2HV4-PW8U", Json::array(), std::string(kBadPairingCode), 0},
      // The last 12 characters differ: the blob does not open.
      {"7K3M-9QXT-2HV4-PW8S", Json::array(), "That code is wrong or has expired.", 1},
      {"7K3M-9QXT-2HV4-PW8R", {{{"prefix", "/v1/pair/"}, {"status", 500}, {"body", "<html/>"}}}, "HTTP 500", 1},
      // clang-format off
      {"7K3M-9QXT-2HV4-PW8R", {{{"prefix", "/v1/pair/"}, {"status", 200}, {"json", {{"other", 1}}}}},
       "That code is wrong or has expired.", 1},
      {"7K3M-9QXT-2HV4-PW8R", {{{"prefix", "/v1/pair/"}, {"status", 200}, {"json", {{"blob", 5}}}}},
       "That code is wrong or has expired.", 1},
      {"7K3M-9QXT-2HV4-PW8R", {{{"path", "/v1/devices"}, {"status", 403}, {"json", {{"error", "expired"}}}}},
       "expired", 2},
      // clang-format on
  };
  // The fake relay's request log only grows, so each case counts the difference; before the first
  // request the log file does not exist, which counts as zero.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    relay.behave({{"rules", c.rules}});
    auto identity = load_relay_identity(path());
    EXPECT_EQ(join_by_pairing_code(identity, relay.url(), c.code, "linux", "x").error(), c.want) << c.code;
    std::size_t now = fs::exists(relay.dir() / "requests.jsonl") ? relay.requests().size() : 0;
    EXPECT_EQ(now - seen, c.requests) << c.code << " " << c.rules.dump();
    seen = now;
    // No failure of any kind may leave an identity file behind.
    EXPECT_FALSE(fs::exists(path()));
  }
}

TEST_F(Enrolment, RecoverPresentsTheEnrolmentToken) {
  FakeRelay relay;
  // Token and hash for account 0123456789abcdef and k = 00 01 .. 1f, computed
  // independently (HKDF-SHA256 with info "dunor/enroll/v1", then SHA-256 hex).
  relay.accounts({{"0123456789abcdef",
                   {{"enroll_hash", "99bdcce5b50c482f5a04755933803688091ad053e011017ffd5e73e99ba1cea0"}}}});
  // The key part is base64url of the bytes 00 to 1f, matching the precomputed hash above.
  const std::string code = "lqr1-0123456789abcdef-AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  auto identity = load_relay_identity(path());
  auto answer = recover_account_v1(identity, relay.url(), code, "linux", "Back");
  ASSERT_TRUE(answer) << answer.error();
  Json body = Json::parse(relay.requests().back()["body"].get<std::string>());
  EXPECT_EQ(body["token"], "KA41UKPtvEfNH5EuTLkwZ4MRvuX-n4QR7IBnyWunT_E");
  EXPECT_EQ(identity_field(load_relay_identity(path()), "k"), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");

  fs::remove(path());
  auto wrong = load_relay_identity(path());
  // A well-formed code with the wrong key reaches the relay and gets its "invalid token" refusal.
  EXPECT_EQ(recover_account_v1(wrong, relay.url(), recovery_code_v1("0123456789abcdef", Bytes(32, 1)), "linux", "x")
                .error(),
            "invalid token");
  // An upper-case prefix and a four-character key part are refused locally with the
  // not-a-recovery-code message.
  EXPECT_EQ(recover_account_v1(wrong, relay.url(), "LQR1-0123456789abcdef-AAAA", "linux", "x").error(),
            "That is not a Lorquin recovery code.");
  EXPECT_FALSE(fs::exists(path()));
}

}  // namespace
}  // namespace lorquin
