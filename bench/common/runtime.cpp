/*
 * Lays out the paths under one data folder, opens the database, the asset tree and the package
 * registry in turn, then moves all three into a single runtime and registers a client on it. The
 * registry is loaded with the store's clock, so the store has to be opened first and moved away
 * last.
 */
#include "common/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "assets/importer.hpp"
#include "packages/registry.hpp"
#include "sdk/session_test_support.hpp"
#include "service/config.hpp"
#include "service/database.hpp"
#include "service/runtime.hpp"

namespace pelm::bench {
namespace {

// Aborts instead of returning, so the code after a check may dereference the result it tested.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

BenchRuntime open_bench_runtime(const std::filesystem::path& data_dir,
                                net::BlockingPool& blocking) {
  service::DesktopServiceConfig config;
  config.data_dir = data_dir;
  config.database_path = data_dir / "workspace.sqlite3";
  config.asset_root = data_dir / "assets";
  config.package_registry_path = data_dir / "packages" / "registry.json";
  auto store = service::open_workspace_database(config);
  check(store.has_value(), "open database");
  auto importer = assets::open_asset_importer(config.asset_root);
  check(importer.has_value(), "open asset tree");
  auto registry = packages::load_package_registry(config.package_registry_path, store->clock());
  check(registry.has_value(), "load package registry");
  BenchRuntime out;
  out.runtime = service::new_desktop_service_runtime(service::DesktopServiceParts{
      .data_dir = data_dir,
      .device_id = "bench",
      .session = sdk::testing::open_test_session(data_dir / "pelm-sdk"),
      .blocking = blocking,
      .store = std::move(*store),
      .asset_importer = std::move(*importer),
      .package_registry = std::move(*registry),
  });
  // Registration needs the finished runtime, so it comes after assembly.
  out.client = service::register_desktop_client(*out.runtime);
  return out;
}

}  // namespace pelm::bench
