// The asset protocol's server (module-private): a loopback HTTP server on its own thread that
// serves the files of an allow-list under a per-process secret, doing its file work on workers.
// GLib only; no GTK or WebKit.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "lib/app.h"
#include "shell/shell.h"

// The core's asset-scope allowance over the allow-list the server reads.
class AllowListScope : public AssetScope {
public:
    Result<void> allow_directory(const std::filesystem::path& folder) override;
    AssetAllowList list;
};

// Asset URLs are the asset base followed by a local path, either as one percent-encoded component
// ("%2Fa%2Fb c" -> "%2Fa%2Fb%20c") or in tree form ("%2Fa/b%20c"); both name the file "/a/b c".
// A request is answered only with the right secret, the server's own Host and a path the allow-list
// allows, and only for a regular file; byte ranges are answered, overlapping ones merged, several
// of them as multipart/byteranges (or, when that would be too many parts, as the one span that
// covers them).
class AssetServer {
public:
    AssetServer();
    ~AssetServer();  // stops the server thread
    // Starts listening on 127.0.0.1 on a free port; fails with the reason. `allow_list` must outlive
    // the server.
    Result<void> start(const AssetAllowList& allow_list);
    std::string origin() const;      // "http://127.0.0.1:<port>"
    std::string asset_base() const;  // origin + "/" + secret + "/"

    struct State;  // defined in asset_server.cpp; public so its helpers there can name it

private:
    std::unique_ptr<State> state_;
};
