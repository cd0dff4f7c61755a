#!/usr/bin/env bash
# Installs what is missing, builds the core and the example plugins, lays out
# a demo installation under build/demo and runs the core in it, stand-alone,
# in the foreground. Ctrl-C stops it cleanly.
#   build/demo/bin/core                  the executable
#   build/demo/bin/plugins/              the example plugins (log writer,
#                                        status watcher, stream producer)
#   build/demo/bin/protected-plugins/
#   build/demo/var/                      its working directory: core.xml,
#                                        plugins.xml and the log writer's core.log
#   build/demo/include, build/demo/lib   the plugin SDK (see docs/plugin-guide.md)
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
# Only what the demo installs: the core, the SDK, the examples, the tools.
cmake -S . -B build/demo-build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDVR_BUILD_TESTS=OFF -DDVR_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo-build -j"$(nproc)"
cmake --install build/demo-build --prefix build/demo >/dev/null
mkdir -p build/demo/var
cd build/demo/var
echo "running $(pwd)/../bin/core in $(pwd) as process $$; Ctrl-C stops it"
echo "it writes core.xml, plugins.xml and (the example log writer) core.log here"
if [ ! -t 1 ]; then
  echo "standard output is not a terminal: the core prints nothing here (its lines go to syslog and core.log)"
fi
exec ../bin/core  # the same process ID
