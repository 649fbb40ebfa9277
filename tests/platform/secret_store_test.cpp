/*
 * Runs one set of entry tests against two SecretStore implementations through a
 * value-parameterized suite: the system store and an in-memory one, each reached through a
 * function that returns a reference. Each test opens entries under a service name unique to this
 * process, then stores, reads, replaces and deletes secrets, and checks that a missing entry
 * reports is_no_entry on both read and delete. Two further tests use only the system store. One
 * lists the written item with secret-tool to check its label and attributes. The other runs in a
 * child process whose bus address points nowhere and expects NoStorageAccess.
 */
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "support/memory_secret_store.hpp"

namespace quorvel::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the secret into a plain vector so that EXPECT_EQ can compare it with the expected Bytes.
Bytes bytes_of(const SecretBytes& secret) { return Bytes(secret.begin(), secret.end()); }

struct StoreCase {
  const char* name;
  // A function rather than a store, so a store is reached only when a test of its case calls it.
  // The Memory case's store is a function-local static, so every test of that case shares one
  // instance.
  std::function<SecretStore&()> store;
};

class SecretStoreTest : public ::testing::TestWithParam<StoreCase> {
 protected:
  void SetUp() override {
    // Only the SecretService case needs a session bus; the Memory case runs without one.
    if (std::string(GetParam().name) == "SecretService" && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs a session bus with a Secret Service: run under scripts/isolated.sh";
    }
  }
  // A name of this process only, so that nothing of a real session is touched.
  const std::string service_ = "Quorvel test " + std::to_string(getpid());
};

TEST_P(SecretStoreTest, MissingEntriesAreToldApart) {
  auto entry = GetParam().store().open_entry(service_, "nobody");
  ASSERT_TRUE(entry.has_value());
  auto read = (*entry)->read_secret();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is_no_entry());
  // The exact text is checked, so every store must word a missing entry the same way.
  EXPECT_EQ(read.error().text(), "No matching entry found in secure storage");
  auto removed = (*entry)->delete_secret();
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().is_no_entry());
}

TEST_P(SecretStoreTest, StoringTwiceReplacesAndDeletingRemoves) {
  SecretStore& store = GetParam().store();
  auto entry = store.open_entry(service_, "device-key");
  auto neighbour = store.open_entry(service_, "other");
  ASSERT_TRUE(entry.has_value() && neighbour.has_value());

  const Bytes first = {0x30, 0x00, 0xFF, 0x80, 0x0A};  // binary: a zero byte, bytes that are not UTF-8
  const Bytes second = {0x01, 0x02, 0x03};
  ASSERT_TRUE((*entry)->store_secret(first).has_value());
  ASSERT_TRUE((*neighbour)->store_secret(second).has_value());
  auto read = (*entry)->read_secret();
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(bytes_of(*read), first);

  // A second store under the same entry must replace the first secret, not keep both.
  ASSERT_TRUE((*entry)->store_secret(second).has_value());
  read = (*entry)->read_secret();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(bytes_of(*read), second);

  ASSERT_TRUE((*entry)->delete_secret().has_value());
  read = (*entry)->read_secret();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is_no_entry());
  // A second delete must fail with is_no_entry rather than succeed again.
  auto removed = (*entry)->delete_secret();
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().is_no_entry());

  // The other user's entry of the same service is untouched.
  auto other = (*neighbour)->read_secret();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(bytes_of(*other), second);
  // Removes the neighbour too, so that the shared Memory store and a real keyring keep no
  // leftovers.
  ASSERT_TRUE((*neighbour)->delete_secret().has_value());
}

// The name generator gives test names such as SecretStoreTest.MissingEntriesAreToldApart/Memory.
INSTANTIATE_TEST_SUITE_P(Stores, SecretStoreTest,
                         ::testing::Values(StoreCase{"SecretService",
                                                     [] -> SecretStore& { return system_secret_store(); }},
                                           StoreCase{"Memory",
                                                     [] -> SecretStore& {
                                                       static test::MemorySecretStore store;
                                                       return store;
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SystemSecretStore, WritesALabelledItemWithTheTwoAttributes) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs scripts/isolated.sh";
  const std::string service = "Quorvel label " + std::to_string(getpid());
  auto entry = system_secret_store().open_entry(service, "device-key");
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE((*entry)->store_secret(Bytes{1}).has_value());

  // Another Secret Service client sees the item with its label and attributes.
  std::string listing;
  // If popen fails, listing stays empty, so the three expectations below fail and print that empty
  // listing.
  if (FILE* tool = popen(("secret-tool search --all service '" + service + "' 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, tool) != nullptr) listing += buffer;
    pclose(tool);
  }
  // The label is the user name, a dot, then the service, for example "device-key.Quorvel label
  // 1234".
  EXPECT_NE(listing.find("label = device-key." + service + "\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.service = " + service + "\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.username = device-key\n"), std::string::npos) << listing;

  ASSERT_TRUE((*entry)->delete_secret().has_value());
}

TEST(SystemSecretStoreDeathTest, NoSecretServiceMeansNoAccess) {
  // In a fresh copy of this program, so that no earlier connection to the bus is reused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only on NoStorageAccess, and its stderr, which is the error text written by
  // fputs, must match the prefix pattern.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-bus", 1);
        auto entry = system_secret_store().open_entry("Quorvel test", "nobody");
        auto read = (*entry)->read_secret();
        std::fputs(read ? "read a secret" : read.error().text().c_str(), stderr);
        std::exit(!read && read.error().kind() == SecretStoreError::Kind::NoStorageAccess ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^Couldn't access platform secure storage: .+");
}

}  // namespace
}  // namespace quorvel::platform
