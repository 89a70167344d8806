// Interim body of make_playable until its work is built: it takes its arguments as every preview
// task does, then says it is not available.
#include "lib/dispatcher.h"
#include "preview/preview.h"

void run_make_playable(CommandCall call) {
    for (const char* key : {"libId", "relPath"}) {
        if (auto arg = take_arg(call, key); !arg) return call.responder->answer_error(arg.error());
    }
    call.responder->answer_error("命令 " + call.name + " 在此版本中不可用");
}
