// Interim bodies of the viewer's preview commands until their work is built: each says so.
#include "viewer/viewer.h"

namespace {
void answer_unavailable(const CommandCall& call) {
    call.responder->answer_error("命令 " + call.name + " 在此版本中不可用");
}
}  // namespace

void run_read_head(CommandCall call) { answer_unavailable(call); }
void run_view_image(CommandCall call) { answer_unavailable(call); }
void run_view_doc(CommandCall call) { answer_unavailable(call); }
