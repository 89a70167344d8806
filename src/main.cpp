// The process entry: everything happens in run_app.
#include "shell/shell.h"

int main(int argc, char** argv) { run_app(argc, argv); }
