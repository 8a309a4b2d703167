#pragma once

// The platform layer as the fuzz targets link it: ending the process becomes
// an exception, so one process can run the programs' operations over and
// over, and the layer can be put back in its start state between runs.
namespace platform_fuzz {

// Thrown where a program would end: its status (1 after a fatal error).
struct ProcessExit {
  int status;
};

// Closes every file the layer still holds open, drops buffered console text
// and sends standard output and error to /dev/null (unless TALVO_FUZZ_CONSOLE
// is set in the environment, for looking at one input by hand).
void reset();

// How many files the layer holds open.
int open_streams();

}  // namespace platform_fuzz
