// The preview commands read_head, view_image and view_doc, run as tasks on the preview pool.
// Each takes its own arguments from the call and answers it once.
#pragma once

#include "lib/app.h"

void run_read_head(CommandCall call);
void run_view_image(CommandCall call);
void run_view_doc(CommandCall call);
