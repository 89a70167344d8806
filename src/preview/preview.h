// Playable copies of audio and video files (make_playable), run as a task on the preview pool.
#pragma once

#include "lib/app.h"

void run_make_playable(CommandCall call);
