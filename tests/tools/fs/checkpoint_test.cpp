/*
 * Tests the bounded undo history. CheckpointStore holds records of a path's previous contents, or
 * its absence, with the newest last. It evicts the oldest records once a count or byte bound is
 * passed. take removes the newest record, or the newest for one given path. The RecordCheckpoint
 * fixture runs record_checkpoint on a one-thread runtime against a context holding a fresh store,
 * and checks which files get recorded and how metadata errors are reported.
 */
#include "tools/fs/checkpoint.hpp"

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "fs_fixture.hpp"

namespace quorvel::tools::fs {
namespace {

using namespace testing_support;

Checkpoint record(std::string path, std::optional<std::string> previous, std::string_view op = "fs_write") {
  // Stamps the record with the current time; a nullopt previous stands for a file that did not
  // exist.
  return Checkpoint{std::move(path), std::move(previous), op, std::chrono::system_clock::now()};
}

TEST(CheckpointStore, KeepsTheNewest500Records) {
  CheckpointStore store;
  // 501 records of 10 bytes each: the count bound of 500 evicts one, leaving 500 × 10 = 5000
  // bytes.
  for (int i = 0; i < 501; ++i) store.push(record("/w/" + std::to_string(i), std::string(10, 'x')));
  EXPECT_EQ(store.count(), 500U);
  EXPECT_EQ(store.total_bytes(), 5000U);
  const std::filesystem::path first = "/w/0", second = "/w/1";
  EXPECT_FALSE(store.take(&first)) << "the oldest record was evicted";
  EXPECT_TRUE(store.take(&second));
}

TEST(CheckpointStore, ByteBoundEvictsOldestAndTooLargeRecordsAreDropped) {
  const std::uint64_t limit = 16ULL * 1024 * 1024;
  CheckpointStore store;
  // Five records of 16 MiB: only four stay, and 4 × 16 MiB must equal kMaxBytes.
  for (int i = 0; i < 5; ++i) store.push(record("/w/" + std::to_string(i), std::string(limit, 'a')));
  EXPECT_EQ(store.count(), 4U);
  EXPECT_EQ(store.total_bytes(), CheckpointStore::kMaxBytes);

  // The first argument acts as the byte bound. After the third push the records total 1 + 0 + 100
  // = 101 bytes, so the oldest record is evicted.
  CheckpointStore small(100, 10);
  small.push(record("/w/one", "1"));
  small.push(record("/w/absent", std::nullopt));
  small.push(record("/w/exact", std::string(100, 'b')));  // a record of exactly the bound is kept,
  EXPECT_EQ(small.count(), 2U) << "the oldest goes; the absent one counts 0 bytes and stays";
  // 101 bytes exceeds the bound on its own, so this record is dropped without evicting anything,
  // and the store keeps its two records and 100 bytes.
  small.push(record("/w/huge", std::string(101, 'c')));  // one over the bound is dropped alone
  EXPECT_EQ(small.count(), 2U);
  EXPECT_EQ(small.total_bytes(), 100U);
  EXPECT_EQ(small.take()->path, "/w/exact");
}

TEST(CheckpointStore, TakeChoosesTheNewestMatchAndKeepsTheOthersInOrder) {
  CheckpointStore store;
  store.push(record("/w/a", "a1"));
  store.push(record("/w/b", "b1"));
  store.push(record("/w/a", "a2"));
  store.push(record("/w/c", std::nullopt));

  const std::filesystem::path a = "/w/a", missing = "/w/zzz";
  // With two records for /w/a, take(&a) returns the newer one, a2.
  EXPECT_EQ(store.take(&a)->previous, "a2");
  EXPECT_FALSE(store.take(&missing));
  // After a2 is removed, a1 and b1 hold 2 + 2 = 4 bytes, and the absent /w/c counts 0.
  EXPECT_EQ(store.total_bytes(), 4U);
  // An unfiltered take pops the newest first, which shows the remaining records kept their order.
  EXPECT_EQ(store.take()->path, "/w/c");
  EXPECT_EQ(store.take()->path, "/w/b");
  EXPECT_EQ(store.take()->path, "/w/a");
  EXPECT_FALSE(store.take());
  EXPECT_EQ(store.total_bytes(), 0U);
}

class RecordCheckpoint : public ::testing::Test {
 protected:
  Expected<void, ToolError> record_now(const std::filesystem::path& path) {
    // block_on runs the asynchronous record_checkpoint to completion on the test's runtime.
    return runtime_.block_on(record_checkpoint(context_, note_place(path.native(), {path, true}), "fs_edit"));
  }

  TempDir dir_;
  common::Runtime runtime_{1};
  // Each test gets a fresh store through the context, so counts start at zero.
  ToolContext context_{nullptr, nullptr, std::make_shared<CheckpointStore>()};
};

TEST_F(RecordCheckpoint, StoresContentsOrAbsenceUpToTheTextFileLimit) {
  // max_file_bytes is the limit: a file of exactly that size is recorded, and one byte more is
  // written without a record.
  const std::uint64_t limit = context_.max_file_bytes;
  write_file(dir_ / "exact", std::string(limit, 'e'));
  write_file(dir_ / "over", std::string(limit + 1, 'o'));
  write_file(dir_ / "small", "a\r\nb\xff");

  ASSERT_TRUE(record_now(dir_ / "missing"));
  ASSERT_TRUE(record_now(dir_ / "over"));
  ASSERT_TRUE(record_now(dir_ / "exact"));
  ASSERT_TRUE(record_now(dir_ / "small"));
  auto& store = *context_.checkpoints;
  // Four calls give three records (missing, exact, small); over is skipped without an error.
  EXPECT_EQ(store.count(), 3U) << "the file above the limit is written without a record";

  // take pops the newest first, so the records come back in reverse call order: small, exact,
  // missing.
  auto small = store.take();
  EXPECT_EQ(small->previous, "a\r\nb\xff");
  EXPECT_EQ(small->op, "fs_edit");
  EXPECT_EQ(store.take()->previous->size(), limit);
  auto missing = store.take();
  EXPECT_EQ(missing->path, dir_ / "missing");
  EXPECT_FALSE(missing->previous.has_value());
}

TEST_F(RecordCheckpoint, MetadataFailuresOtherThanAbsenceAreInspectErrors) {
  write_file(dir_ / "plain", "x");
  // plain is a file, so inspecting plain/child fails with ENOTDIR (os error 20), not ENOENT. Only
  // absence counts as a missing file, and this error leaves the store empty.
  auto result = record_now(dir_ / "plain/child");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "cannot inspect " + (dir_ / "plain/child").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(context_.checkpoints->count(), 0U);
}

}  // namespace
}  // namespace quorvel::tools::fs
