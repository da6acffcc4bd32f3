#!/usr/bin/env bash
# scripts/test-panel-browser.sh [SCREENSHOT.png]
# The panel's page in headless Chromium against `kestrova panel` under kestrova-sim: bits,
# the chart, the EEPROM, an unplugged board, device strings shown as text. Run after the
# native build (scripts/test.sh); with an argument it also saves a screenshot of the page
# there (scripts/test-panel-browser.sh docs/panel.png, about 25 s more).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh chromium chromium-driver python3-selenium

screenshot=""
if [ $# -ge 1 ]; then
    screenshot=$(realpath "$1")
fi
cd tests/tools/panel
# Debian's python3: python3-selenium is installed for it.
KESTROVA_CLI=$OLDPWD/build/native/kestrova KESTROVA_SIM=$OLDPWD/build/native/kestrova-sim \
    KESTROVA_PANEL_SCREENSHOT=$screenshot /usr/bin/python3 -B -m unittest -v test_panel_browser
