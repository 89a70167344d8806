// Owning holders for GLib objects (module-private): the reference is dropped when the holder goes.
#pragma once

#include <glib-object.h>

#include <memory>

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// Holds one reference to a GObject of type T.
template <class T>
using GObjectHolder = std::unique_ptr<T, GObjectUnref>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesHolder = std::unique_ptr<GBytes, GBytesUnref>;
