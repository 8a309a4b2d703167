#pragma once

#include "common/platform/platform.h"

// Makes a file's bytes durable behind the one who writes it, on a thread of
// its own, so that the sync before the file takes its name waits for the
// last bytes alone instead of the whole file.
struct BackgroundSync;

// A new one; it lives as long as the program.
BackgroundSync* background_sync_new();
// Asks for the bytes written to the open file so far to be made durable. One
// asked for while a sync is under way follows it, for all written by then.
// Only ever for one file between two waits.
void background_sync_ask(BackgroundSync& sync, platform::Handle handle);
// Waits until what was asked for is done and lets go of the file. false: a
// sync failed, so the file cannot be taken for durable.
bool background_sync_wait(BackgroundSync& sync);
