// Workspace store operations against the same SQL run through the raw SQLite C API, with a plain
// nlohmann dump/parse of the same JSON, measured in the same run on databases of the same
// schema and contents (WAL, synchronous NORMAL, files in the temporary folder).
//
// The baselines prepare each statement per call as the store does, bind texts without copying,
// and read columns without type or UTF-8 checks.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "common/ratios.hpp"
#include "json/json.hpp"
#include "records/assets.hpp"
#include "records/projects.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = pelm::store;
namespace json = pelm::json;
namespace time_ = pelm::time;
using json::Value;
using pelm::records::AssetRecord;
using pelm::records::ProjectRecord;

// ---- files

class BenchDir {
 public:
  // A random id in the name gives each process its own folder.
  BenchDir() : path_(fs::temp_directory_path() / ("pelm-store-bench-" + pelm::ids::uuid_v4())) {
    fs::create_directories(path_);
  }
  // Removes the databases together with any files SQLite keeps beside them. Errors are dropped,
  // since a destructor must not throw.
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Each call gives a new name, starting with db1.sqlite3, so no two connections here share a
  // database by accident.
  fs::path file() { return path_ / ("db" + std::to_string(++count_) + ".sqlite3"); }

 private:
  fs::path path_;
  int count_ = 0;
};

BenchDir& dir() {
  static BenchDir d;
  return d;
}

// Active in every build type, and also called inside timed loops, where a wrong result ends the
// run instead of being timed.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

// ---- the raw side

void raw_unicode_lower(sqlite3_context* context, int, sqlite3_value** argv) {
  // The body of the SQL function pelm_lower on the raw side. The argument count goes unused
  // because the function is registered for exactly one argument. NULL gives NULL, as with SQLite's
  // own LOWER.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  // The text is fetched before its byte count: sqlite3_value_text may convert the value to UTF-8,
  // and sqlite3_value_bytes then gives the length of that form.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string lowered =
      pelm::utf8::to_lower(std::string_view(bytes, sqlite3_value_bytes(argv[0])));
  // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because `lowered` is destroyed on
  // return.
  sqlite3_result_text64(context, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Owns one raw connection. Copying is deleted because two owners would close the same handle.
struct RawDb {
  sqlite3* db = nullptr;
  explicit RawDb(const fs::path& path) {
    // NOMUTEX turns off SQLite's lock on the connection, so one RawDb must not be used by two
    // threads at the same time.
    check(sqlite3_open_v2(path.c_str(), &db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr) == SQLITE_OK,
          "open");
    // Takes the schema text from the store itself, so a change to the tables there reaches the
    // baseline too.
    check(sqlite3_exec(db, store::kProjectSchemaSql, nullptr, nullptr, nullptr) == SQLITE_OK,
          "schema");
    // Functions belong to a connection, so each RawDb registers its own. Without this, preparing
    // the name filter of asset_case would fail.
    check(
        sqlite3_create_function_v2(db, "pelm_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   raw_unicode_lower, nullptr, nullptr, nullptr) == SQLITE_OK,
        "function");
  }
  ~RawDb() { sqlite3_close_v2(db); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
};

// A statement prepared per call.
struct Stmt {
  // Finalized by the destructor, so a Stmt has to go out of scope before its connection is closed.
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, std::string_view sql) {
    check(
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) == SQLITE_OK,
        sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(s); }
  // SQLITE_STATIC binds without a copy, so the caller's text must stay alive and unchanged until
  // the statement has been stepped. Callers therefore keep their values in named locals or pass
  // literals. Indexes start at 1.
  Stmt& text(int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& integer(int i, std::int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  // False covers both the end of the rows and an error, so false alone doesn't tell a caller that
  // a write took place.
  bool row() { return sqlite3_step(s) == SQLITE_ROW; }
  // For columns that can't be NULL, as sqlite3_column_text returns a null pointer for NULL; the
  // others go through opt. The byte count keeps text with embedded zero bytes whole.
  std::string col(int i) const {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                       sqlite3_column_bytes(s, i));
  }
  // Keeps NULL apart from an empty string. The type is asked for before the read, because reading
  // a column as text may convert it.
  std::optional<std::string> opt(int i) const {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return col(i);
  }
  std::int64_t i64(int i) const { return sqlite3_column_int64(s, i); }
  // sqlite3_column_int64 returns 0 for NULL, so without the type check a missing width would look
  // like a width of 0.
  std::optional<std::int64_t> opt_i64(int i) const {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return i64(i);
  }
};

std::string now_text() {
  return time_::now_rfc3339(*time_::system_clock());
}

// The baseline for get_project: two statements, each prepared anew, and a full parse of the
// document. An unknown id gives nullopt before the second statement is prepared.
std::optional<ProjectRecord> raw_get_project(sqlite3* db, const std::string& id) {
  Stmt select(db,
              "SELECT id,name,schema_version,revision,document_json,created_at,updated_at FROM "
              "projects WHERE id=?1");
  select.text(1, id);
  if (!select.row()) return std::nullopt;
  ProjectRecord p;
  p.id = select.col(0);
  p.name = select.col(1);
  p.schema_version = select.i64(2);
  p.revision = select.i64(3);
  p.document = nlohmann::json::parse(select.col(4));
  p.created_at = select.col(5);
  p.updated_at = select.col(6);
  // The snapshot row is not copied into the result. The lookup is there for its cost, and
  // DoNotOptimize keeps its outcome in use.
  Stmt snapshot(db, "SELECT revision,scene_json FROM scene_snapshots WHERE project_id=?1");
  snapshot.text(1, id);
  benchmark::DoNotOptimize(snapshot.row());
  return p;
}

// Saves only if the stored revision still equals `revision`, raises it by one in SQL, then reads
// the project back. A row at revision 0 saved with 0 ends at 1, so the next call has to pass 1.
ProjectRecord raw_save_project(sqlite3* db, const std::string& id, std::int64_t revision,
                               const Value& document) {
  const std::string now = now_text();
  // The name column follows the document's title. A missing title, or one that is not a string,
  // falls back to this.
  std::string name = "untitled";
  if (auto it = document.find("title"); it != document.end() && it->is_string()) {
    name = it->get<std::string>();
  }
  // Held in a local because the statement below binds it without copying.
  const std::string text = document.dump();
  Stmt update(db,
              "UPDATE projects SET name=?1,document_json=?2,revision=revision+1,updated_at=?3 "
              "WHERE id=?4 AND revision=?5");
  update.text(1, name).text(2, text).text(3, now).text(4, id).integer(5, revision);
  // An UPDATE returns no row, and a stale revision matches nothing without being an error. Only
  // the change count of 1 shows that the save took effect.
  check(!update.row() && sqlite3_changes(db) == 1, "raw save");
  // The dereference relies on the check above: the update has just changed this row, so it exists.
  return *raw_get_project(db, id);
}

// Reads by position, so these indexes must follow the order of store::kAssetColumns, which
// raw_query_assets puts in its SELECT.
AssetRecord raw_asset(const Stmt& s) {
  AssetRecord a;
  a.id = s.col(0);
  a.project_id = s.opt(1);
  a.name = s.col(2);
  a.kind = s.col(3);
  a.hash = s.col(4);
  a.mime = s.col(5);
  a.size = s.i64(6);
  a.width = s.opt_i64(7);
  a.height = s.opt_i64(8);
  a.duration_ms = s.opt_i64(9);
  a.relative_path = s.col(10);
  a.created_at = s.col(11);
  return a;
}

// The positions follow store::kOutboxColumns in the same way. Parsing the payload is part of the
// measured work.
store::SyncOutboxItem raw_outbox_item(const Stmt& s) {
  store::SyncOutboxItem item;
  item.id = s.col(0);
  item.project_id = s.opt(1);
  item.device_id = s.col(2);
  item.operation_type = s.col(3);
  item.payload = nlohmann::json::parse(s.col(4));
  item.idempotency_key = s.col(5);
  item.attempt_count = s.i64(6);
  item.next_attempt_at = s.opt(7);
  item.delivered_at = s.opt(8);
  item.frozen_reason = s.opt(9);
  item.last_error = s.opt(10);
  item.created_at = s.col(11);
  return item;
}

// ---- the store side

store::WorkspaceStore open_store(const fs::path& path) {
  auto connection = pelm::store::sqlite::Connection::open(path);
  check(connection.has_value(), "store open");
  auto initialized = store::initialize_project_schema(std::move(*connection));
  check(initialized.has_value(), "store schema");
  auto opened = store::new_workspace_store(std::move(*initialized));
  check(opened.has_value(), "store handle");
  return std::move(*opened);
}

// Both databases of one comparison, same schema and rows.
struct Pair {
  store::WorkspaceStore store;
  RawDb raw;
  // The two file() calls return different names, so each side has a database file of its own and
  // neither waits for the other's locks.
  Pair() : store(open_store(dir().file())), raw(dir().file()) {}

  // Runs `sql` on both.
  void exec(const std::string& sql) {
    auto done = store.locked([&](auto& db) { return db.execute_batch(sql); });
    check(done.has_value(), "store exec");
    check(sqlite3_exec(raw.db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "raw exec");
  }
  // Fills both with `rows` rows of one INSERT, binding ?1 to the row number, in a transaction.
  void fill(const std::string& insert, int rows) {
    // One routine fills both sides through their native handles, so the rows can't differ between
    // them.
    auto on = [&](sqlite3* db) {
      // A single transaction for the whole fill. Otherwise each of up to 100,000 inserts would
      // commit by itself.
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_stmt* s = nullptr;
      check(sqlite3_prepare_v2(db, insert.c_str(), -1, &s, nullptr) == SQLITE_OK, "fill");
      for (int i = 0; i < rows; ++i) {
        // A statement that has been stepped must be reset before it accepts new bindings. On the
        // first pass the reset does nothing. Row numbers run from 0 to rows - 1.
        sqlite3_reset(s);
        sqlite3_bind_int(s, 1, i);
        check(sqlite3_step(s) == SQLITE_DONE, sqlite3_errmsg(db));
      }
      sqlite3_finalize(s);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    };
    store.locked([&](auto& db) {
      on(db.handle());
      return 0;
    });
    on(raw.db);
  }
};

// ---- documents

// A project document of about `bytes` bytes of compact JSON: a title and a canvas scene of
// prompt-carrying nodes.
Value make_document(std::size_t bytes) {
  Value nodes = Value::array();
  Value document = {{"title", "Benchmark"}, {"schemaVersion", 1}};
  // Counts the nodes only, each with one byte for its comma. The finished document therefore ends
  // a little above `bytes`: by part of the last node plus the title and scene around the list.
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    Value node = {{"id", "node_" + std::to_string(i)},
                  {"type", "image"},
                  {"position", {{"x", i * 400.5}, {"y", (i % 7) * 300}}},
                  {"data",
                   {{"prompt", "A watercolour landscape, soft light, wide angle, seed " +
                                   std::to_string(i * 7919)},
                    {"assetUrl", "pelm-asset://asset_" + std::to_string(100000 + i)}}}};
    size += json::write(node).size() + 1;
    nodes.push_back(std::move(node));
  }
  document["canvasScene"] = {{"id", "scene_main"}, {"revision", 3}, {"nodes", std::move(nodes)}};
  return document;
}

// Builds each size once and keeps it. References into a std::map stay valid when other sizes are
// added, so callers may hold on to the result.
const Value& document(std::int64_t bytes) {
  static std::map<std::int64_t, Value> documents;
  auto it = documents.find(bytes);
  if (it == documents.end()) {
    it = documents.emplace(bytes, make_document(static_cast<std::size_t>(bytes))).first;
  }
  return it->second;
}

// A fresh pair holding one project "p" with the document.
std::unique_ptr<Pair> project_pair(const Value& doc) {
  // The store side goes through create_project and the raw side through a plain INSERT. Both must
  // start at revision 0, because the save benchmarks count up from there.
  auto pair = std::make_unique<Pair>();
  check(store::create_project(pair->store, "p", "Benchmark", 1, doc).has_value(), "create");
  const std::string text = doc.dump();
  const std::string now = now_text();
  // ?5 appears twice in the SQL, so one bound timestamp fills both created_at and updated_at.
  Stmt insert(pair->raw.db,
              "INSERT INTO projects(id,name,schema_version,revision,document_json,created_at,"
              "updated_at) VALUES(?1,?2,?3,0,?4,?5,?5)");
  insert.text(1, "p").text(2, "Benchmark").integer(3, 1).text(4, text).text(5, now);
  check(!insert.row(), "raw create");
  return pair;
}

// ---- projects

void ProjectSaveStore(benchmark::State& state) {
  const Value& doc = document(state.range(0));
  // A fresh pair for each call of this function. The library may call it several times with
  // growing iteration counts, and `revision` starts again at 0 each time; on a shared pair the
  // first save of the second call would be stale.
  auto pair = project_pair(doc);
  std::int64_t revision = 0;
  for (auto _ : state) {
    // Passes 0, 1, 2 and so on: each save names the revision the save before it produced.
    auto saved = store::save_project(pair->store, "p", revision++, doc);
    check(saved.has_value(), "save");
    benchmark::DoNotOptimize(saved);
  }
}
// The counterpart on the raw database. It needs no check here, since raw_save_project aborts if
// the row was not updated.
void ProjectSaveRaw(benchmark::State& state) {
  const Value& doc = document(state.range(0));
  auto pair = project_pair(doc);
  std::int64_t revision = 0;
  for (auto _ : state) {
    auto saved = raw_save_project(pair->raw.db, "p", revision++, doc);
    benchmark::DoNotOptimize(saved);
  }
}
void ProjectGetStore(benchmark::State& state) {
  auto pair = project_pair(document(state.range(0)));
  for (auto _ : state) {
    auto project = store::get_project(pair->store, "p");
    // The first test is that the call succeeded, the second that a project was found.
    check(project && *project, "get");
    benchmark::DoNotOptimize(project);
  }
}
void ProjectGetRaw(benchmark::State& state) {
  auto pair = project_pair(document(state.range(0)));
  for (auto _ : state) {
    auto project = raw_get_project(pair->raw.db, "p");
    benchmark::DoNotOptimize(project);
  }
}

// ---- outbox

const Value& envelope() {
  // nlohmann turns a braced list into an object only if each element is a pair that starts with a
  // string. The list of tags holds plain strings and so becomes an array.
  static const Value value = {{"operation", "project.saved"},
                              {"projectId", "project_2f6d0c8e-6a43-4a4c-9a51-0d0f9e0d7b11"},
                              {"revision", 12},
                              {"payload",
                               {{"id", "project_2f6d0c8e-6a43-4a4c-9a51-0d0f9e0d7b11"},
                                {"name", "Poster series"},
                                {"updatedAt", "2025-03-01T08:15:30.123+00:00"},
                                {"tags", {"poster", "spring", "draft"}}}}};
  return value;
}

void OutboxAppendStore(benchmark::State& state) {
  // Starts with an empty outbox on each call, and the table grows by one row per iteration.
  Pair pair;
  for (auto _ : state) {
    auto item = store::append_outbox_item(pair.store, std::nullopt, "desktop_0123456789abcdef",
                                          "project.saved", envelope(), std::nullopt);
    check(item.has_value(), "append");
    benchmark::DoNotOptimize(item);
  }
}
// Does by hand what an append consists of: a new id and key, the timestamp, the JSON text, the
// insert, and reading the row back into a record. These stay inside the loop so that their cost
// counts.
void OutboxAppendRaw(benchmark::State& state) {
  Pair pair;
  sqlite3* db = pair.raw.db;
  for (auto _ : state) {
    const std::string id = pelm::ids::new_id("outbox");
    const std::string key = pelm::ids::uuid_v4();
    const std::string now = now_text();
    const std::string payload = envelope().dump();
    {
      // The block finalizes the insert before the row is read back. The bound texts are declared
      // outside it and so outlive the statement.
      Stmt insert(db,
                  "INSERT INTO sync_outbox(id,project_id,device_id,operation_type,payload_json,"
                  "idempotency_key,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7)");
      insert.text(1, id).text(3, "desktop_0123456789abcdef").text(4, "project.saved");
      insert.text(5, payload).text(6, key).text(7, now);
      // project_id stays NULL, matching the std::nullopt that the store benchmark passes.
      sqlite3_bind_null(insert.s, 2);
      check(!insert.row(), "raw append");
    }
    Stmt select(db,
                "SELECT " + std::string(store::kOutboxColumns) + " FROM sync_outbox WHERE id=?1");
    select.text(1, id);
    check(select.row(), "raw append readback");
    auto item = raw_outbox_item(select);
    benchmark::DoNotOptimize(item);
  }
}

constexpr int kDelivered = 100'000;
// Also the limit of both due queries, so one call is expected to return every pending row.
constexpr int kPending = 100;

// Built on first use and then kept for the rest of the process, because filling 100,000 rows is
// slow. The benchmarks only read from it, so the order in which they run doesn't matter.
Pair& outbox_pair() {
  static Pair* pair = [] {
    auto* p = new Pair;
    // The payload is pasted into the SQL between single quotes. It must not contain a single quote
    // itself, or the statement would no longer parse.
    const std::string payload = envelope().dump();
    // Delivered rows first (older), then the pending ones.
    p->fill(
        "INSERT INTO sync_outbox(id,device_id,operation_type,payload_json,idempotency_key,"
        "attempt_count,delivered_at,created_at) VALUES('outbox_d' || ?1,'desktop','op','" +
            payload +
            "','key_d' || ?1,0,'2025-01-02T00:00:00+00:00',"
            "printf('2025-01-01T00:00:00.%06d+00:00', ?1))",
        kDelivered);
    // delivered_at, frozen_reason and next_attempt_at are left out, which makes these rows due at
    // once. The row number becomes the microseconds, so row 7 is created at 00:00:00.000007 and
    // the order by created_at is unambiguous.
    p->fill(
        "INSERT INTO sync_outbox(id,device_id,operation_type,payload_json,idempotency_key,"
        "created_at) VALUES('outbox_p' || ?1,'desktop','op','" +
            payload + "','key_p' || ?1,printf('2025-02-01T00:00:00.%06d+00:00', ?1))",
        kPending);
    return p;
  }();
  return *pair;
}

void OutboxListDueStore(benchmark::State& state) {
  Pair& pair = outbox_pair();
  const auto now = time_::system_clock()->now();
  for (auto _ : state) {
    auto due = store::list_due_outbox_items(pair.store, now, kPending);
    check(due && due->items.size() == kPending, "due");
    benchmark::DoNotOptimize(due);
  }
}
void OutboxListDueRaw(benchmark::State& state) {
  Pair& pair = outbox_pair();
  const auto now = time_::system_clock()->now();
  for (auto _ : state) {
    // The time itself is fixed before the loop, but turning it into text is repeated because each
    // query needs it as text.
    const std::string at = time_::format_rfc3339(now);
    Stmt select(
        pair.raw.db,
        "SELECT " + std::string(store::kOutboxColumns) +
            " FROM sync_outbox WHERE delivered_at IS NULL AND frozen_reason IS NULL AND "
            "(next_attempt_at IS NULL OR next_attempt_at<=?1) ORDER BY created_at LIMIT ?2");
    // The bound time is compared as text with next_attempt_at. The pending rows here have NULL in
    // that column and pass through the IS NULL branch.
    select.text(1, at).integer(2, kPending);
    std::vector<store::SyncOutboxItem> items;
    while (select.row())
      items.push_back(raw_outbox_item(select));
    // Exactly 100 rows must come back: more can't because of the limit, and fewer would mean that
    // the filter dropped a pending row.
    check(items.size() == kPending, "raw due");
    benchmark::DoNotOptimize(items);
  }
}

// ---- assets

constexpr int kAssets = 100'000;

// Filled once and only read afterwards, like outbox_pair.
Pair& asset_pair() {
  static Pair* pair = [] {
    auto* p = new Pair;
    // The asset rows below refer to p1 and p2, so the projects are inserted first.
    p->exec(
        "INSERT INTO projects VALUES('p1','a',1,0,'{}','t','t');"
        "INSERT INTO projects VALUES('p2','b',1,0,'{}','t','t');");
    // Everything is derived from the row number. Row 13 belongs to p2 (13 % 3 = 1), is a video (13
    // % 4 = 1), is named "Render 13.png" and was created at 00:00:00.013. Each row gets its own
    // millisecond, so sorting by created_at has no ties and both sides return the same page.
    p->fill(
        "INSERT INTO assets(id,project_id,name,kind,hash,mime,size,width,height,duration_ms,"
        "relative_path,created_at) VALUES('asset_' || ?1, CASE ?1 % 3 WHEN 0 THEN 'p1' WHEN 1 "
        "THEN 'p2' ELSE NULL END, CASE ?1 % 10 WHEN 0 THEN 'Café ' ELSE 'Render ' END || ?1 || "
        "'.png', CASE ?1 % 4 WHEN 0 THEN 'image' WHEN 1 THEN 'video' WHEN 2 THEN 'audio' ELSE "
        "'text' END, printf('%064d', ?1), 'image/png', 1000 + ?1, 1024, 768, NULL, "
        "'image/' || printf('%064d', ?1) || '.png', printf('2025-01-01T%02d:%02d:%02d.%03d+00:00',"
        " ?1 / 3600000 % 24, ?1 / 60000 % 60, ?1 / 1000 % 60, ?1 % 1000))",
        kAssets);
    return p;
  }();
  return *pair;
}

// `query` drives the store, `filter` and `values` drive the raw side, and both must describe the
// same selection. The values stand in the order of the question marks.
struct AssetCase {
  pelm::records::AssetQuery query;
  std::string filter;               // the raw side's filter text, same SQL as the store builds
  std::vector<std::string> values;  // its bound values
};

const AssetCase& asset_case(std::int64_t which) {
  static const std::vector<AssetCase> cases = [] {
    std::vector<AssetCase> out;
    out.push_back({});  // no filter, first page of 50
    // Video and p2 together mean row numbers with remainder 1 modulo 12, which is 8,334 of the
    // 100,000 rows. Offset 1000 therefore still lands on a full page.
    AssetCase kind;
    kind.query.kind = "video";
    kind.query.scope = "project";
    kind.query.project_id = "p2";
    kind.query.offset = 1000;
    kind.filter = " WHERE kind = ? AND project_id = ?";
    kind.values = {"video", "p2"};
    out.push_back(kind);
    // The query is in capitals to exercise the folding, while the raw value is already folded by
    // hand. It matches the "Café" rows whose number starts with 1: 10, 100 to 190, 1000 to 1990
    // and 10000 to 19990 in steps of ten, 1,111 in all.
    AssetCase name;
    name.query.query = "CAFÉ 1";
    name.filter = " WHERE pelm_lower(name) LIKE ?";
    name.values = {"%café 1%"};
    out.push_back(name);
    return out;
  }();
  // at() throws for an index outside 0 to 2, the range that the registrations below use.
  return cases.at(static_cast<std::size_t>(which));
}

// The filter is a parameter of its own, not taken from `c`, so that the ASCII-only variant can run
// other SQL with the same bound values.
pelm::records::AssetPage raw_query_assets(sqlite3* db, const AssetCase& c,
                                          const std::string& filter) {
  pelm::records::AssetPage page;
  page.offset = c.query.offset.value_or(0);
  page.limit = c.query.limit.value_or(50);
  {
    // A separate query with the same filter but no limit, since the page alone can't tell how many
    // rows match.
    Stmt count(db, "SELECT COUNT(*) FROM assets" + filter);
    int i = 0;
    for (const auto& v : c.values)
      count.text(++i, v);
    check(count.row(), "raw count");
    page.total = static_cast<std::uint64_t>(count.i64(0));
  }
  // Plain question marks are numbered from left to right, so limit and offset follow the filter's
  // values. In case 1 they are parameters 3 and 4, bound to 50 and 1000.
  Stmt select(db, "SELECT " + std::string(store::kAssetColumns) + " FROM assets" + filter +
                      " ORDER BY created_at DESC LIMIT ? OFFSET ?");
  int i = 0;
  for (const auto& v : c.values)
    select.text(++i, v);
  select.integer(++i, static_cast<std::int64_t>(page.limit));
  select.integer(++i, static_cast<std::int64_t>(page.offset));
  while (select.row())
    page.items.push_back(raw_asset(select));
  // In case 1 this is 1000 + 50 < 8334, so more rows follow. A page that ends exactly at the total
  // gives false.
  page.has_more = page.offset + page.items.size() < page.total;
  return page;
}

void QueryAssetsStore(benchmark::State& state) {
  Pair& pair = asset_pair();
  const AssetCase& c = asset_case(state.range(0));
  std::size_t items = 0;
  for (auto _ : state) {
    auto page = store::query_assets(pair.store, c.query);
    check(page.has_value(), "query");
    items = page->items.size();
    benchmark::DoNotOptimize(page);
  }
  // The size of the last page, reported so that a case which matches too few rows shows up in the
  // output.
  state.counters["items"] = static_cast<double>(items);
}
void QueryAssetsRaw(benchmark::State& state) {
  Pair& pair = asset_pair();
  const AssetCase& c = asset_case(state.range(0));
  for (auto _ : state) {
    auto page = raw_query_assets(pair.raw.db, c, c.filter);
    benchmark::DoNotOptimize(page);
  }
}
// The name filter with SQLite's ASCII-only LOWER, which misses non-ASCII letters: what the
// Unicode-aware filter costs.
void QueryAssetsRawAsciiLower(benchmark::State& state) {
  Pair& pair = asset_pair();
  const AssetCase& c = asset_case(2);
  for (auto _ : state) {
    // The é in the stored names is already lower case, so LOWER finds the same rows here. The two
    // timings thus differ by the folding and not by the result.
    auto page = raw_query_assets(pair.raw.db, c, " WHERE LOWER(name) LIKE ?");
    benchmark::DoNotOptimize(page);
  }
}

// The argument becomes part of the benchmark's name: 10 << 10 gives "/10240" and 1 << 20 gives
// "/1048576", the names that main looks up.
BENCHMARK(ProjectSaveStore)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProjectSaveRaw)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProjectGetStore)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProjectGetRaw)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(OutboxAppendStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(OutboxAppendRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(OutboxListDueStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(OutboxListDueRaw)->Unit(benchmark::kMicrosecond);
// DenseRange includes both ends, so this registers cases 0, 1 and 2.
BENCHMARK(QueryAssetsStore)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(QueryAssetsRaw)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(QueryAssetsRawAsciiLower)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Also builds both documents before any benchmark runs, and prints their real size, which lies
  // slightly above the nominal one.
  for (std::int64_t bytes : {10 << 10, 1 << 20}) {
    std::printf("project document of %zu bytes\n", json::write(document(bytes)).size());
  }
  using pelm::bench::Ratio;
  // Each entry names a measured benchmark, its baseline and the target for their quotient: at 1.3,
  // a raw time of 100 µs allows the store 130 µs. A target of 0 means that the ratio is only
  // reported.
  std::vector<Ratio> ratios = {
      {"project save, 10 KB document", "ProjectSaveStore/10240", "ProjectSaveRaw/10240", 1.3},
      {"project save, 1 MB document", "ProjectSaveStore/1048576", "ProjectSaveRaw/1048576", 1.3},
      {"project get, 10 KB document", "ProjectGetStore/10240", "ProjectGetRaw/10240", 1.3},
      {"project get, 1 MB document", "ProjectGetStore/1048576", "ProjectGetRaw/1048576", 1.3},
      {"outbox append", "OutboxAppendStore", "OutboxAppendRaw", 1.3},
      {"outbox list due (100k delivered, 100 pending)", "OutboxListDueStore", "OutboxListDueRaw",
       1.3},
      {"query_assets over 100k, no filter", "QueryAssetsStore/0", "QueryAssetsRaw/0", 1.3},
      {"query_assets over 100k, kind + project, offset 1000", "QueryAssetsStore/1",
       "QueryAssetsRaw/1", 1.3},
      {"query_assets over 100k, name filter", "QueryAssetsStore/2", "QueryAssetsRaw/2", 1.3},
      {"query_assets name filter vs ASCII-only LOWER (no target)", "QueryAssetsStore/2",
       "QueryAssetsRawAsciiLower", 0},
  };
  return pelm::bench::run_with_ratios(argc, argv, ratios);
}
