#include "store/sqlite.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "store/transaction.hpp"

namespace pelm::store::sqlite {
namespace {

Connection memory() {
  auto db = Connection::open_in_memory();
  EXPECT_TRUE(db);
  return std::move(*db);
}

TEST(SqliteTest, OpenRefusesRelativePaths) {
  for (const char* path : {"workspace.sqlite3", "file:workspace.sqlite3?mode=memory", ""}) {
    auto db = Connection::open(path);
    ASSERT_FALSE(db) << path;
    EXPECT_NE(db.error().message().find("not absolute"), std::string::npos) << path;
  }
}

TEST(SqliteTest, PrepareRefusesASecondStatement) {
  Connection db = memory();
  auto two = db.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "Multiple statements provided");
  EXPECT_TRUE(db.prepare("SELECT 1;  \n"));
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos);
}

// Each column read is strict: no conversion between storage classes, valid UTF-8 only.
TEST(SqliteTest, ColumnReadsNeverConvert) {
  Connection db = memory();
  ASSERT_TRUE(db.execute_batch(
      "CREATE TABLE t(v);"
      "INSERT INTO t VALUES(1),('1'),(1.5),(NULL),(X'41'),(CAST(X'C328' AS TEXT));"));
  auto select = db.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  struct Expect {
    bool text, integer, optional_text, optional_integer;
  };
  const Expect rows[] = {
      {false, true, false, true},    // 1
      {true, false, true, false},    // '1'
      {false, false, false, false},  // 1.5
      {false, false, true, true},    // NULL
      {false, false, false, false},  // blob
      {false, false, false, false},  // text that is not UTF-8
  };
  for (const Expect& expect : rows) {
    auto row = select->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(select->text(0).has_value(), expect.text);
    EXPECT_EQ(select->integer(0).has_value(), expect.integer);
    EXPECT_EQ(select->optional_text(0).has_value(), expect.optional_text);
    EXPECT_EQ(select->optional_integer(0).has_value(), expect.optional_integer);
  }
  select->reset();
  ASSERT_TRUE(select->step());
  EXPECT_EQ(select->text(0).error().message(),
            "invalid column type: column 0 (v) holds integer, expected text");
}

TEST(SqliteTest, BindRefusesInvalidUtf8AndKeepsEmptyTextNotNull) {
  Connection db = memory();
  auto select = db.prepare("SELECT typeof(?1)");
  ASSERT_TRUE(select);
  auto bad = select->bind_text(1, std::string_view("\xC3\x28", 2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid UTF-8 in parameter ?1");
  ASSERT_TRUE(select->bind_text(1, std::string_view()));
  ASSERT_TRUE(select->step());
  EXPECT_EQ(*select->text(0), "text");
}

TEST(SqliteTest, ConstraintFailuresCarrySqliteText) {
  Connection db = memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(id TEXT PRIMARY KEY); INSERT INTO t VALUES('a');"));
  auto again = db.execute("INSERT INTO t VALUES('a')");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "UNIQUE constraint failed: t.id");
}

// Statements are kept by SQL text and handed out again: a reused one starts from its first row
// with no parameter bound, whatever its last holder left behind.
TEST(SqliteTest, AReusedStatementIsAsGoodAsNew) {
  Connection db = memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1),(2),(3);"));
  const std::string_view sql = "SELECT v, ?1 FROM t ORDER BY v";
  for (int round = 0; round < 3; ++round) {
    auto select = db.prepare(sql);
    ASSERT_TRUE(select) << round;
    ASSERT_TRUE(*select->step()) << round;
    EXPECT_EQ(*select->integer(0), 1) << round;
    EXPECT_EQ(*select->optional_text(1), std::nullopt) << round;
    // Left bound and in the middle of its rows.
    select->reset();
    ASSERT_TRUE(select->bind_text(1, "borrowed"));
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(*select->text(1), "borrowed");
  }
  // A statement given back holds no read open: the table can be dropped at once.
  EXPECT_TRUE(db.execute("DROP TABLE t"));
}

// A text prepared again while a statement of it is still held gets a second, independent one.
TEST(SqliteTest, AHeldStatementIsNeverHandedOutTwice) {
  Connection db = memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1),(2);"));
  const std::string_view sql = "SELECT v FROM t ORDER BY v";
  { auto warm = db.prepare(sql); }
  auto outer = db.prepare(sql);
  ASSERT_TRUE(outer && *outer->step());
  auto inner = db.prepare(sql);
  ASSERT_TRUE(inner && *inner->step());
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(*outer->integer(0), 2);
  EXPECT_EQ(*inner->integer(0), 1);
}

// Kept statements follow schema changes, and a statement may outlive its connection or follow
// it when the connection is moved.
TEST(SqliteTest, KeptStatementsFollowTheSchemaAndTheConnection) {
  Connection db = memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES(1);"));
  const std::string_view sql = "SELECT * FROM t";
  {
    auto select = db.prepare(sql);
    ASSERT_TRUE(select && *select->step());
  }
  ASSERT_TRUE(
      db.execute_batch("DROP TABLE t; CREATE TABLE t(a TEXT, b TEXT);"
                       "INSERT INTO t VALUES('x','y');"));
  {
    auto select = db.prepare(sql);
    ASSERT_TRUE(select && *select->step());
    EXPECT_EQ(*select->text(1), "y");
  }
  ASSERT_TRUE(db.execute("DROP TABLE t"));
  auto gone = db.prepare(sql);
  EXPECT_TRUE(!gone || !gone->step());

  std::optional<Statement> held;
  {
    auto prepared = db.prepare("SELECT 7");
    ASSERT_TRUE(prepared);
    held.emplace(std::move(*prepared));
  }
  Connection moved = std::move(db);
  held.reset();  // given back to the moved connection's keeping
  auto again = moved.prepare("SELECT 7");
  ASSERT_TRUE(again && *again->step());
  EXPECT_EQ(*again->integer(0), 7);
  { Connection closing = std::move(moved); }
  // `again` outlives every connection and is finalized on its own.
}

TEST(TransactionTest, RollsBackUnlessCommitted) {
  Connection db = memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(v INTEGER)"));
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES(1)"));
    EXPECT_FALSE(db.autocommit());
  }
  EXPECT_TRUE(db.autocommit());
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto select = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(select && *select->step());
  EXPECT_EQ(*select->text(0), "2");
}

// A trigger's RAISE(ROLLBACK) ends the transaction itself; the guard must not fail or leave one
// open, and the connection takes a new transaction afterwards.
TEST(TransactionTest, SurvivesATransactionEndedBySqlite) {
  Connection db = memory();
  ASSERT_TRUE(
      db.execute_batch("CREATE TABLE t(v INTEGER);"
                       "CREATE TEMP TRIGGER stop BEFORE INSERT ON t WHEN NEW.v = 9 "
                       "BEGIN SELECT RAISE(ROLLBACK, 'stopped'); END;"));
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES(1)"));
    auto stopped = db.execute("INSERT INTO t VALUES(9)");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "stopped");
    EXPECT_FALSE(tx->commit());
  }
  EXPECT_TRUE(db.autocommit());
  auto tx = Transaction::begin(db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->commit());
}

}  // namespace
}  // namespace pelm::store::sqlite
