#!/usr/bin/env bash
# The chain's Alertmanager configuration: amtool finds it valid, and each
# kind of alert of each store goes to the receiver the file's comments say.
#   packaging/check-alert-routes.sh AMTOOL CONFIG
set -euo pipefail
amtool="$1"
config="$2"
"$amtool" check-config "$config"
failed=0
while read -r want labels; do
    [ -n "$want" ] || continue
    # shellcheck disable=SC2086
    got="$("$amtool" config routes test --config.file="$config" $labels 2>/dev/null)"
    if [ "$got" != "$want" ]; then
        echo "FAIL: $labels went to '$got', not '$want'" >&2
        failed=1
    else
        echo "ok: $labels -> $got"
    fi
done <<'ROUTES'
on-call      alertname=KestrelChainPricedbDown store=north-12 severity=critical
on-call      alertname=KestrelChainKestrelDown store=south-3 severity=critical
north-region alertname=KestrelChainCheckersMissing store=north-12 severity=warning
north-region alertname=KestrelChainStoreUnreachable store=north-7 severity=warning
head-office  alertname=KestrelChainCheckersMissing store=south-3 severity=warning
head-office  alertname=KestrelChainAnswersSlow store=northwest severity=warning
ROUTES
exit "$failed"
