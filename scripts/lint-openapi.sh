#!/usr/bin/env bash
# Lints docs/openapi.yaml with Redocly CLI and its recommended rules (tools/openapi-lint: the
# pinned version, its configuration and the one problem left on purpose). Errors and warnings
# both fail. `scripts/install-deps.sh openapi-lint` installs the linter there.
set -euo pipefail
cd "$(dirname "$0")/.."

tools=tools/openapi-lint
redocly=$tools/node_modules/.bin/redocly
if [ ! -x "$redocly" ]; then
    echo "lint-openapi.sh: no linter in $tools; run 'bash scripts/install-deps.sh openapi-lint'" >&2
    exit 2
fi

# No usage reports and no version checks: the lint works offline.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
# Redocly's exit status counts errors only, so the warnings are counted from its JSON report.
report=$("$redocly" lint --config "$tools/redocly.yaml" --format=json docs/openapi.yaml 2>/dev/null || true)
python3 - "$report" <<'PY'
import json
import sys

report = json.loads(sys.argv[1])
for problem in report["problems"]:
    where = problem["location"][0]
    start = where.get("start", {})
    print(f"docs/openapi.yaml:{start.get('line', '?')}:{start.get('col', '?')} "
          f"{problem['severity']} {problem['ruleId']}: {problem['message']} ({where['pointer']})")
totals = report["totals"]
print(f"Redocly CLI {report['version']}, recommended rules: {totals['errors']} errors, "
      f"{totals['warnings']} warnings, {totals['ignored']} ignored on purpose")
sys.exit(1 if totals["errors"] or totals["warnings"] else 0)
PY
