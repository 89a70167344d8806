// The answer to one asset request, worked out away from the server thread (module-private): the file
// checked against the allow-list, opened without links and without waiting, its validators, the
// ranges asked for, and the body as a list of pieces that is streamed from the open file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fd.h"
#include "lib/result.h"
#include "shell/byte_ranges.h"
#include "shell/shell.h"

// What the server took from the request.
struct AssetRequest {
    std::string path;  // the local path the URL names
    std::optional<std::string> range;
    std::optional<std::string> if_range;
    bool head = false;
};

// One piece of a body: literal text (the head of a multipart part) or a span of the file.
struct BodyPiece {
    std::string text;
    std::optional<Span> file_span;
};

struct AssetAnswer {
    unsigned status = 500;
    std::vector<std::pair<std::string, std::string>> headers;
    std::int64_t content_length = 0;
    std::vector<BodyPiece> body;  // empty for HEAD and for refusals
    Fd file;
};

// Where the streaming of a body stands.
struct BodyCursor {
    std::size_t piece = 0;
    std::int64_t offset = 0;  // inside the piece
};

// The content security policy of the server's answers, for the server's asset base
// ("http://127.0.0.1:<port>/<secret>/"): a document from a library runs its scripts without the asset
// origin's rights and may load only what the asset server itself answers (the pictures, styles, fonts
// and media of its own folder); it cannot send a form, open a connection to any other host or port,
// or set its base elsewhere.
std::string document_policy(std::string_view asset_base);

// The whole answer except the body's bytes. A path the allow-list refuses gets 403; one that does not
// open, or is no regular file (a folder, pipe, socket or device), 404. Every answer but a PDF's carries
// `policy` (the PDF viewer needs the rights of its own document, and the page shows PDFs unsandboxed).
AssetAnswer plan_answer(const AssetAllowList& allow_list, const AssetRequest& request, std::string_view policy);

bool body_sent(const AssetAnswer& answer, const BodyCursor& cursor);

// The next at most `limit` bytes of the body, moving the cursor past them. Fails when the file ends
// before the promised length or cannot be read: the answer can then only be broken off.
Result<std::string> next_chunk(const AssetAnswer& answer, BodyCursor& cursor, std::size_t limit);

// `bytes` random bytes as lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes);
