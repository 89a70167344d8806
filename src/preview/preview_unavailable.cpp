// Interim body of make_playable until its work is built: it says so.
#include "preview/preview.h"

void run_make_playable(CommandCall call) {
    call.responder->answer_error("命令 " + call.name + " 在此版本中不可用");
}
