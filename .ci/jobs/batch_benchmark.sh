#!/usr/bin/env bash
# A smoke run of benchmarks/batch.py on tiny inputs: the command and mogrify
# (Debian's imagemagick, installed here) both run over the same folder and the
# benchmark prints their figures. The figures themselves are not judged.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v mogrify >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq imagemagick >/dev/null
fi
python benchmarks/batch.py --files 2 --megapixels 0.1
