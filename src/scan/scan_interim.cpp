// Interim scan command until the folder scan lands.
#include "lib/app.h"
#include "scan/scan.h"

void scan_library(CommandCall call) { call.responder->answer_error("扫描尚未实现"); }
