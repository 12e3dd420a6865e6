#pragma once
// A thin RAII layer over the SQLite C API: one connection, statements prepared one at a time,
// positional parameters, and strict column reads.
//
// Prepared statements are kept per connection, keyed by their SQL text: a statement given back
// (destroyed) is reset with its bindings cleared and handed out again by the next `prepare` of
// the same text, so that a store operation run many times compiles its SQL once. A text that is
// still in use when prepared again gets a statement of its own. SQLite re-prepares a kept
// statement by itself when the schema changes under it.
//
// Column reads never convert: an INTEGER read of a column that holds text, or a TEXT read of a
// column that holds an integer, fails the row, and so does text that is not valid UTF-8.
// Failures carry SQLite's own message (for example "FOREIGN KEY constraint failed").
//
// Thread safety: a Connection and its Statements are for one thread at a time; the workspace
// store keeps its one connection behind its mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pelm::store::sqlite {

// The message of a read that must find a row and finds none.
inline constexpr std::string_view kNoRows = "Query returned no rows";

class Statement;

namespace detail {
struct StatementCache;
struct CachedStatement;
}  // namespace detail

class Connection {
 public:
  // Opens (and creates when missing, mode 0600) the database file at `path`, read-write. The
  // path must be absolute; it is always taken as a plain file name, never as a URI.
  static Result<Connection> open(const std::filesystem::path& path);
  // A private in-memory database, for tests and tools.
  static Result<Connection> open_in_memory();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // How long a statement waits for another connection's lock before failing.
  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);

  // Runs a text of one or more statements; rows they produce are dropped.
  Result<void> execute_batch(std::string_view sql);

  // Prepares exactly one statement; a text holding a second statement is refused. A statement
  // of the same text that was given back before is reused, as good as new.
  Result<Statement> prepare(std::string_view sql);

  // Prepares, runs to completion and returns the number of rows changed.
  Result<std::int64_t> execute(std::string_view sql);

  // True outside an explicit transaction.
  bool autocommit() const;

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // The connection's last error message.
  std::string last_message() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  void close();

  sqlite3* db_ = nullptr;
  // Statements given back, by SQL text; shared with the statements handed out so that one that
  // outlives the connection is finalized instead of kept.
  std::shared_ptr<detail::StatementCache> cache_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. Texts are borrowed: the bytes must stay alive and unchanged until
  // the statement is reset or destroyed. A text that is not valid UTF-8 is refused, so that
  // nothing is stored that the strict reads could not read back.
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_int(int index, std::int64_t value);
  Result<void> bind_null(int index);
  Result<void> bind_optional_text(int index, const std::optional<std::string>& text);
  Result<void> bind_optional_int(int index, const std::optional<std::int64_t>& value);

  // Advances: true when a row is available, false when the statement is done.
  Result<bool> step();

  // Runs to completion (rows are dropped) and returns the number of rows changed.
  Result<std::int64_t> run();

  // Back to before the first step; bindings stay.
  void reset();

  // Strict reads of the current row; `index` counts from 0.
  Result<std::string> text(int index) const;
  Result<std::optional<std::string>> optional_text(int index) const;
  Result<std::int64_t> integer(int index) const;
  Result<std::optional<std::int64_t>> optional_integer(int index) const;
  // The bytes of a TEXT column without the UTF-8 check, valid until the next step or reset;
  // for JSON columns, whose reader validates the text itself.
  Result<std::string_view> raw_text(int index) const;
  // Same, with NULL read as absent.
  Result<std::optional<std::string_view>> optional_raw_text(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error column_type_error(int index, int found, std::string_view expected) const;
  // Gives the statement back to its connection's cache, or finalizes it.
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set when the statement belongs to the connection's cache: the cache and its slot there.
  std::shared_ptr<detail::StatementCache> cache_;
  detail::CachedStatement* slot_ = nullptr;
};

// Binds `values` to the parameters ?1, ?2, ... in order: texts (anything that converts to a
// std::string_view), 64-bit integers, optional texts and integers (absent as NULL) and nullptr
// (NULL). Texts are borrowed as by bind_text.
namespace detail {
inline Result<void> bind_one(Statement& s, int i, std::string_view v) {
  return s.bind_text(i, v);
}
inline Result<void> bind_one(Statement& s, int i, const std::string& v) {
  return s.bind_text(i, v);
}
inline Result<void> bind_one(Statement& s, int i, const char* v) {
  return s.bind_text(i, v);
}
inline Result<void> bind_one(Statement& s, int i, std::int64_t v) {
  return s.bind_int(i, v);
}
inline Result<void> bind_one(Statement& s, int i, std::nullptr_t) {
  return s.bind_null(i);
}
inline Result<void> bind_one(Statement& s, int i, const std::optional<std::string>& v) {
  return s.bind_optional_text(i, v);
}
inline Result<void> bind_one(Statement& s, int i, const std::optional<std::int64_t>& v) {
  return s.bind_optional_int(i, v);
}
}  // namespace detail

template <class... Values>
Result<void> bind(Statement& statement, const Values&... values) {
  Result<void> result;
  int index = 0;
  ((result ? void(result = detail::bind_one(statement, ++index, values)) : void()), ...);
  return result;
}

}  // namespace pelm::store::sqlite
