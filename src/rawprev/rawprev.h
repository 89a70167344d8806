// Embedded JPEG previews of camera RAW files: the TIFF walk, the RAF header and the JPEG marker scan.
// Nothing is developed; the largest embedded JPEG that decodes is turned upright and handed on.
#pragma once

#include <filesystem>

#include "image/image.h"
#include "lib/result.h"

inline constexpr const char* NO_EMBEDDED_PREVIEW_TEXT = "没有找到内嵌预览图";

// The largest embedded JPEG of the RAW file at `path` that decodes, upright (orientation of the RAW
// file, else of the stream's own EXIF). `hint` as for open_image. Errors: the operating system's text
// for open, size, head and whole-file reads; NO_EMBEDDED_PREVIEW_TEXT when no stream was found; the
// decoder's text of the last stream tried when none decodes.
Result<Image> raw_preview(const std::filesystem::path& path, DecodeHint hint = {});

// The same on any byte source (bytes in memory for the fuzz target and tests).
Result<Image> raw_preview_from(const ByteSource& source, DecodeHint hint = {});
