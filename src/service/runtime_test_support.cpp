/*
 * Builds the fixture's runtime and rebuilds it when a test wants other parts. The runtime's
 * members are const, so a change of session, environment or sync adapter means a new runtime: the
 * helpers gather the old one's store, importer and registry in Parts and hand them to assemble,
 * which takes the rest from the fixture's own members. Data on disk survives such a change, while
 * client grants and cached model metadata start empty.
 */
#include "service/runtime_test_support.hpp"

#include <boost/asio/thread_pool.hpp>

#include <future>
#include <utility>

#include "assets/importer.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "packages/registry.hpp"
#include "platform/folder_opener.hpp"
#include "sdk/session_test_support.hpp"
#include "service/database.hpp"
#include "service/project_ops.hpp"
#include "service/runtime.hpp"
#include "store/outbox.hpp"
#include "store/store_test_support.hpp"
#include "sync/outbox_sync.hpp"

namespace pelm::service::testing {

// The parts that assemble cannot find in the fixture itself. They are copied out of the old
// runtime before it is replaced.
struct RuntimeFixture::Parts {
  store::WorkspaceStore store;
  assets::AssetImporter importer;
  std::shared_ptr<packages::PackageRegistry> registry;
  std::shared_ptr<const sync::OutboxSyncAdapter> adapter;
};

// Keeps the delete in this file, beside the Boost.Asio thread pool include, so that code including
// the header does not compile the pool's destructor.
void RuntimeFixture::PoolDeleter::operator()(net::BlockingPool* pool) const {
  delete pool;
}

RuntimeFixture::RuntimeFixture()
    : clock_(std::make_shared<time::FixedClock>(store::testing::base_time())),
      own_pool_(new net::BlockingPool(2)),
      pool_(*own_pool_),
      opener_(std::make_shared<platform::RecordingFolderOpener>()),
      environment_(env::Environment::Variables{}) {}

// Members go in reverse order of declaration: the fixture lets go of the runtime first, then of
// the pool it runs on, and removes the data folder last.
RuntimeFixture::~RuntimeFixture() = default;

void RuntimeFixture::SetUp() {
  DesktopServiceConfig config;
  config.data_dir = data_.path();
  config.database_path = data_.path() / "workspace.sqlite3";
  config.asset_root = data_.path() / "assets";
  config.package_registry_path = data_.path() / "packages" / "registry.json";
  auto store = open_workspace_database(
      config, store::StoreSeams{clock_, std::make_shared<ids::SequentialIdSource>()});
  // A failed ASSERT leaves SetUp at once and GoogleTest then skips the test body, so no test runs
  // with a null runtime_.
  ASSERT_TRUE(store) << store.error().diagnostic();
  auto importer = assets::open_asset_importer(config.asset_root);
  ASSERT_TRUE(importer);
  auto registry = packages::load_package_registry(config.package_registry_path, clock_);
  ASSERT_TRUE(registry) << registry.error().diagnostic();
  session_ = sdk::testing::open_test_session(data_.path() / "pelm-sdk");
  assemble(Parts{std::move(*store), std::move(*importer), std::move(*registry), nullptr});
}

// The adapter gets the same store as the runtime, so what project writes queue is what the adapter
// finds.
void RuntimeFixture::enable_sync(std::shared_ptr<const sync::SyncTransport> transport) {
  use_outbox_sync(std::make_shared<const sync::OutboxSyncAdapter>(
      sync::OutboxSyncAdapter{.transport = std::move(transport), .store = runtime_->store}));
}

void RuntimeFixture::use_outbox_sync(std::shared_ptr<const sync::OutboxSyncAdapter> adapter) {
  assemble(Parts{runtime_->store, runtime_->asset_importer, runtime_->package_registry,
                 std::move(adapter)});
}

void RuntimeFixture::use_session(std::shared_ptr<sdk::SdkSession> session) {
  session_ = std::move(session);
  assemble(Parts{runtime_->store, runtime_->asset_importer, runtime_->package_registry,
                 runtime_->outbox_sync});
}

void RuntimeFixture::use_environment(env::Environment environment) {
  // Kept in the fixture, so that a later use_session or enable_sync builds its runtime with this
  // environment too.
  environment_ = std::move(environment);
  assemble(Parts{runtime_->store, runtime_->asset_importer, runtime_->package_registry,
                 runtime_->outbox_sync});
}

ProjectRecord RuntimeFixture::create(const std::string& id, const Value& document) {
  auto created = projects_create(*runtime_, client_, {id, "name", document});
  EXPECT_TRUE(created) << created.error().message();
  return created ? *created : ProjectRecord{};
}

std::string RuntimeFixture::file(const fs::path& relative) const {
  auto text = files::read_file(data_.path() / relative, 1 << 20);
  return text ? *text : "<missing>";
}

std::vector<store::SyncOutboxItem> RuntimeFixture::outbox() const {
  auto due = store::list_due_outbox_items(runtime_->store, clock_->now(), 100);
  EXPECT_TRUE(due && due->unreadable.empty());
  return due ? due->items : std::vector<store::SyncOutboxItem>{};
}

// For tests of what happens while the store is busy. Keep the answer in a variable: a discarded
// jthread joins at once, so hold_store(50ms) would block the caller for those 50 ms and leave the
// store free afterwards.
std::jthread RuntimeFixture::hold_store(std::chrono::milliseconds how_long) const {
  std::promise<void> holding;
  auto held = holding.get_future();
  // The copied store handle locks the same mutex as the runtime's. The future was taken before the
  // promise moves into the thread.
  std::jthread holder([busy = runtime_->store, how_long, holding = std::move(holding)]() mutable {
    busy.locked([&](store::sqlite::Connection&) {
      holding.set_value();
      std::this_thread::sleep_for(how_long);
    });
  });
  // Without this wait the test could reach the store before the other thread has locked it.
  held.wait();
  return holder;
}

// Reads the first column of the first row. A failed prepare, step or read gives -1 without
// recording a test failure, so compare with an exact number.
std::int64_t RuntimeFixture::count(const std::string& sql) const {
  return runtime_->store.locked([&](store::sqlite::Connection& db) -> std::int64_t {
    auto s = db.prepare(sql);
    if (!s || !s->step()) return -1;
    auto v = s->integer(0);
    return v ? *v : -1;
  });
}

// The new runtime is complete before the assignment drops the old one. The inference gateway is
// left at its null default.
void RuntimeFixture::assemble(Parts parts) {
  runtime_ = new_desktop_service_runtime(DesktopServiceParts{
      .data_dir = data_.path(),
      .device_id = "desktop_device",
      .session = session_,
      .blocking = pool_,
      .store = std::move(parts.store),
      .asset_importer = std::move(parts.importer),
      .package_registry = std::move(parts.registry),
      .outbox_sync = std::move(parts.adapter),
      .folder_opener = opener_,
      .environment = environment_,
  });
  // The new runtime knows no clients, so an id from before the change no longer holds any
  // capability here.
  client_ = register_desktop_client(*runtime_);
}

}  // namespace pelm::service::testing
