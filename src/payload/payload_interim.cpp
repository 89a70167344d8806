// Interim payload until the builder lands: the command says it is not available yet.
#include "payload/payload.h"

Result<Payload> build_payload(sqlite3*, const Library&) { return fail("载荷尚未实现"); }
std::string payload_to_json(const Payload& payload) { return payload.json; }
