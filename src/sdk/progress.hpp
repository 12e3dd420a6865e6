#pragma once
// Where an invocation's progress reports go: the caller of an invocation picks a sink (an event
// to the web UI, a frame of the control API's stream, or nothing) and the invocation calls it
// once per report, in order, on the invoking task. A sink must not block.
//
// Thread safety: a sink is called from one task at a time; whatever it captures must allow
// that.

#include <functional>

#include "records/invocation.hpp"

namespace pelm::sdk {

using InvokeProgressSink = std::function<void(const records::PelmInvokeProgress&)>;

// The sink of the roads that show no progress: drops the report.
inline void discard_invoke_progress(const records::PelmInvokeProgress& /*progress*/) {}

}  // namespace pelm::sdk
