// Interim bodies of the viewer's preview commands until their work is built: each takes its
// arguments as every preview task does, then says it is not available.
#include "lib/dispatcher.h"
#include "viewer/viewer.h"

namespace {
void answer_unavailable(const CommandCall& call) {
    for (const char* key : {"libId", "relPath"}) {
        if (auto arg = take_arg(call, key); !arg) return call.responder->answer_error(arg.error());
    }
    call.responder->answer_error("命令 " + call.name + " 在此版本中不可用");
}
}  // namespace

void run_read_head(CommandCall call) { answer_unavailable(call); }
void run_view_image(CommandCall call) { answer_unavailable(call); }
void run_view_doc(CommandCall call) { answer_unavailable(call); }
