// The payload of load_payload: everything the page needs to browse one library. (Interim: built out next.)
#pragma once

#include <sqlite3.h>

#include <string>

#include "lib/library.h"
#include "lib/result.h"

struct Payload {
    std::string json;
};

Result<Payload> build_payload(sqlite3* conn, const Library& library);
std::string payload_to_json(const Payload& payload);
