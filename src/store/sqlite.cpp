#include "store/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace pelm::store::sqlite {

namespace detail {

struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool idle = false;  // given back and ready for reuse; false while a Statement holds it
};

// Used only together with its connection, so under the same serialisation.
struct StatementCache {
  // Texts kept at most; SQL built from varying parts beyond that is prepared each time.
  static constexpr std::size_t kCapacity = 256;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  // Finalizes the statements given back; those still held are finalized by their holders.
  void close() {
    for (auto& [sql, entry] : entries) {
      if (entry.idle) sqlite3_finalize(entry.stmt);
    }
    entries.clear();
    closed = true;
  }

  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> entries;
  bool closed = false;
};

}  // namespace detail

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

Error message_of(sqlite3* db) {
  return Error(sqlite3_errmsg(db));
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail("database path is not absolute: " + path.string());
  // SQLite would make a new database 0644; made here first, it is the user's alone, and the
  // journal files SQLite adds beside it take its mode. An existing file keeps its own.
  {
    const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            files::kPrivateFileMode);
    if (made >= 0) ::close(made);
  }
  sqlite3* db = nullptr;
  // No SQLITE_OPEN_URI: the name is a file name whatever it looks like. The store serialises
  // every use of the connection behind its own mutex.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  return Connection(db);
}

Result<Connection> Connection::open_in_memory() {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      ":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  return Connection(db);
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<detail::StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  if (cache_) cache_->close();
  cache_.reset();
  // Statements still held elsewhere keep the handle open until they are finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return fail(message_of(db_));
  return {};
}

Result<void> Connection::execute_batch(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error(message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return fail(std::move(error));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // A moved-from connection has no cache (and no database: the prepare below fails).
  const bool caching = cache_ != nullptr;
  const auto cached = caching ? cache_->entries.find(sql) : decltype(cache_->entries.find(sql)){};
  if (caching && cached != cache_->entries.end() && cached->second.idle) {
    cached->second.idle = false;
    Statement statement(db_, cached->second.stmt);
    statement.cache_ = cache_;
    statement.slot_ = &cached->second;
    return statement;
  }
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail("statement text too long");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(message_of(db_));
  }
  Statement statement(db_, stmt);
  if (stmt == nullptr) return fail("empty statement");
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (!is_ascii_space(*p)) return fail("Multiple statements provided");
  }
  // Kept for reuse unless a statement of this text is out already (this one then is the
  // holder's own) or the cache is full.
  if (caching && cached == cache_->entries.end() &&
      cache_->entries.size() < detail::StatementCache::kCapacity) {
    const auto [slot, added] =
        cache_->entries.emplace(std::string(sql), detail::CachedStatement{stmt, false});
    (void)added;
    statement.cache_ = cache_;
    statement.slot_ = &slot->second;
  }
  return statement;
}

Result<std::int64_t> Connection::execute(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return fail_from(statement);
  return statement->run();
}

bool Connection::autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

std::string Connection::last_message() const {
  return sqlite3_errmsg(db_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      slot_(std::exchange(other.slot_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

void Statement::release() {
  if (slot_ != nullptr && !cache_->closed) {
    // As good as new for the next holder: no open read, no borrowed texts.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    slot_->idle = true;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  slot_ = nullptr;
  cache_.reset();
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  if (!utf8::is_valid(text)) {
    return fail("invalid UTF-8 in parameter ?" + std::to_string(index));
  }
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return fail("string or blob too big");
  // An empty view may have a null data pointer, which SQLite would store as NULL.
  const char* bytes = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text(stmt_, index, bytes, static_cast<int>(text.size()), SQLITE_STATIC) !=
      SQLITE_OK) {
    return fail(message_of(db_));
  }
  return {};
}

Result<void> Statement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(message_of(db_));
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(message_of(db_));
  return {};
}

Result<void> Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

Result<void> Statement::bind_optional_int(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error error = message_of(db_);
  // A failed step leaves the statement needing a reset before it can run again.
  sqlite3_reset(stmt_);
  return fail(std::move(error));
}

Result<std::int64_t> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail_from(row);
    if (!*row) break;
  }
  return sqlite3_changes64(db_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}

Error Statement::column_type_error(int index, int found, std::string_view expected) const {
  const char* name = sqlite3_column_name(stmt_, index);
  std::string message = "invalid column type: column " + std::to_string(index);
  if (name != nullptr) message.append(" (").append(name).append(")");
  message.append(" holds ").append(type_name(found)).append(", expected ").append(expected);
  return Error(std::move(message));
}

Result<std::string_view> Statement::raw_text(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) return fail(column_type_error(index, type, "text"));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (bytes == nullptr) return fail(message_of(db_));  // out of memory
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

Result<std::optional<std::string_view>> Statement::optional_raw_text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  auto text = raw_text(index);
  if (!text) return fail_from(text);
  return *text;
}

Result<std::string> Statement::text(int index) const {
  auto bytes = raw_text(index);
  if (!bytes) return fail_from(bytes);
  if (!utf8::is_valid(*bytes)) {
    const char* name = sqlite3_column_name(stmt_, index);
    std::string message = "invalid UTF-8 in column " + std::to_string(index);
    if (name != nullptr) message.append(" (").append(name).append(")");
    return fail(std::move(message));
  }
  return std::string(*bytes);
}

Result<std::optional<std::string>> Statement::optional_text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  auto value = text(index);
  if (!value) return fail_from(value);
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Statement::integer(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER) return fail(column_type_error(index, type, "integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  auto value = integer(index);
  if (!value) return fail_from(value);
  return std::optional<std::int64_t>(*value);
}

}  // namespace pelm::store::sqlite
