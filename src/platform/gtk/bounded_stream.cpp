/*
 * Defines a GInputStream type that hands reads to a stream over a file descriptor and reports the
 * end once its byte budget is spent. bounded_file_stream creates the object empty and then sets
 * base and budget, which must both be in place before the first read.
 */
#include "platform/gtk/bounded_stream.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>

#include <algorithm>

namespace {

struct PelmBoundedStream {
  // Must stay first: GObject treats a pointer to the instance as a pointer to its parent.
  GInputStream parent;
  GInputStream* base;
  guint64 remaining;
};
struct PelmBoundedStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(PelmBoundedStream, pelm_bounded_stream, G_TYPE_INPUT_STREAM)

gssize pelm_bounded_stream_read(GInputStream* stream, void* buffer, gsize count,
                                GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<PelmBoundedStream*>(stream);
  // Zero means end of stream to GIO, even if the file goes on.
  if (self->remaining == 0) return 0;
  const gsize wanted = static_cast<gsize>(std::min<guint64>(count, self->remaining));
  const gssize got = g_input_stream_read(self->base, buffer, wanted, cancellable, error);
  // A short read leaves the rest for the next call; an error (-1) leaves the budget untouched.
  if (got > 0) self->remaining -= static_cast<guint64>(got);
  return got;
}

gboolean pelm_bounded_stream_close(GInputStream* stream, GCancellable* cancellable,
                                   GError** error) {
  auto* self = reinterpret_cast<PelmBoundedStream*>(stream);
  return g_input_stream_close(self->base, cancellable, error);
}

void pelm_bounded_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<PelmBoundedStream*>(object);
  g_clear_object(&self->base);
  // Chaining up comes last, as the object must not be used afterwards.
  G_OBJECT_CLASS(pelm_bounded_stream_parent_class)->finalize(object);
}

void pelm_bounded_stream_class_init(PelmBoundedStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = pelm_bounded_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = pelm_bounded_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = pelm_bounded_stream_close;
}

void pelm_bounded_stream_init(PelmBoundedStream* self) {
  self->base = nullptr;
  self->remaining = 0;
}

}  // namespace

namespace pelm::platform::gtk {

GInputStream* bounded_file_stream(int fd, std::uint64_t length) {
  auto* self =
      static_cast<PelmBoundedStream*>(g_object_new(pelm_bounded_stream_get_type(), nullptr));
  // TRUE makes the base stream own the descriptor and close it.
  self->base = g_unix_input_stream_new(fd, TRUE);
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

}  // namespace pelm::platform::gtk
