// The environment of a core that runs in secure-execution mode (started
// with file capabilities or set-user-ID, so that whoever started it may not
// have the rights it has): emptied before any library reads it.
#pragma once

// Empties `environment` (the process's environment array, as the loader
// hands it to the executable's pre-initialisation functions) when the
// kernel started the process in secure-execution mode (AT_SECURE), wiping
// the strings as well, so that neither a library's getenv nor a read of
// /proc/self/environ finds a variable; otherwise changes nothing. It must
// run before any library's initialisation: tcmalloc reads HEAPPROFILE,
// HEAPCHECK and its other variables in its own static initialisers.
void ClearEnvironmentWhenSecure(char** environment);
