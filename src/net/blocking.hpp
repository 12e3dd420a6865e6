#pragma once
// The pool that blocking work (SQLite, files, digests, waiting calls) runs on, named without
// the Asio headers so that widely included headers can hold a reference to it. Work gets there
// through run_blocking (net/runtime.hpp). The pool is the process's net::Runtime's; its owner
// keeps it alive as long as anything holds a reference to it.

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace pelm::net {

// Thread-safe: work may be posted from any thread.
using BlockingPool = boost::asio::thread_pool;

}  // namespace pelm::net
