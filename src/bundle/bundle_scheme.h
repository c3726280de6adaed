#pragma once
// Answers of the zep scheme: the files of the running bundle, built in or downloaded, all at
// zep://localhost/ so the page keeps one origin (and its local storage) across an update.
#include "bundle/bundle_store.h"
#include "main/window_shell.h"

#include <string>
#include <string_view>

namespace tressidor::bundle {

// The path of a request URI as written: no scheme or host, no query or fragment, escapes kept.
std::string_view zep_uri_path(std::string_view uri);

// The bundle file a request path names: every leading '/' removed, "index.html" when empty.
std::string zep_file_name(std::string_view path);

// 200 with the file's bytes, its content type and the page policy, or a bare 404. A downloaded
// bundle's file is served only when listed in its verified manifest and its bytes still have the
// listed SHA-256; the built-in bundle is served from the assets inside the program.
UriResponse serve_zep_file(const RunningBundle& running, std::string_view path);

// The scheme handler: serve_zep_file on the running bundle, its lock held through the lookup,
// the read and the hash, so a switch never lands in the middle of a request.
UriResponse bundle_protocol_handler(const BundleState& state, std::string_view path);

}  // namespace tressidor::bundle
