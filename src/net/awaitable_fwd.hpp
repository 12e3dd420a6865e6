#pragma once
// Declares Asio's coroutine result type without Asio, for headers that only name it in a
// declaration (a member function's return type): whoever defines, calls or awaits such a
// function includes <boost/asio/awaitable.hpp>. Spell the executor out,
// `Awaitable<T>` below, since a default template argument is given once, by Asio:
// the two name the same type (async_mutex.cpp checks it).

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace pelm::net {

template <typename T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace pelm::net
