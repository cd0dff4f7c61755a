#!/usr/bin/env bash
# Checks that the lines changed since a base commit are formatted as
# .clang-format says; the code that was there before is left as it is.
#   tools/check-format.sh [base]
# Without a base: the merge base with origin/main, or, on main itself or
# without that remote, the previous commit; a repository of one commit
# checks that commit whole. Uncommitted changes count as changed. Prints
# the diff that would format the changed lines and fails when there is
# one (to apply it: git clang-format <base>). Skips, with a message, when
# clang-format or git is missing or the clone is too shallow to have a base.
set -euo pipefail
cd "$(dirname "$0")/.."

skip() { echo "check-format: skipped: $*"; exit 0; }
command -v clang-format >/dev/null || skip "clang-format is not installed (tools/install-deps.sh installs it)"
command -v git >/dev/null && git rev-parse --git-dir >/dev/null 2>&1 || skip "not a git checkout"
git clang-format -h >/dev/null 2>&1 || skip "git clang-format is not installed (Debian: clang-format)"

base=${1:-}
if [ -z "$base" ]; then
  if git rev-parse -q --verify origin/main >/dev/null &&
     base=$(git merge-base HEAD origin/main) && [ "$base" != "$(git rev-parse HEAD)" ]; then
    :
  elif git rev-parse -q --verify HEAD~1 >/dev/null; then
    base=HEAD~1
  elif [ "$(git rev-parse --is-shallow-repository)" = true ]; then
    skip "shallow clone: the previous commit is not here to compare with"
  else
    base=$(git hash-object -t tree /dev/null)  # the empty tree: the one commit whole
  fi
fi

out=$(git clang-format --diff --extensions c,h,cpp,hpp,cc "$base" -- 2>&1) || { echo "$out"; exit 1; }
case $out in
  "" | "no modified files to format" | "clang-format did not modify any files")
    echo "check-format: the lines changed since $(git rev-parse --short "$base") are formatted" ;;
  *)
    echo "$out"
    echo "check-format: the lines above are not formatted as .clang-format says (git clang-format $base formats them)" >&2
    exit 1 ;;
esac
