# Carries an earlier kestrel package's settings into the conffile:
#   kestrel --print-settings OLD > CARRIED
#   awk -f carry-settings.awk CARRIED CONFFILE > NEW_CONFFILE
# (kestrel reads the old file as it reads any settings file; this reads what
# it printed: a [group] line, then that group's key=value lines).
# Every key=value set in OLD_SETTINGS takes the place of that key's line in
# its group of CONFFILE (set or commented out), or is added at the group's
# end (or in a new group at the end). Comments and other keys stay.
FNR == NR {
    line = $0; sub(/\r$/, "", line)
    if (line ~ /^[ \t]*\[.*\][ \t]*$/) { group = line; gsub(/[ \t]/, "", group); next }
    if (line ~ /^[ \t]*[;#]/ || line !~ /=/) next
    key = line; sub(/[ \t]*=.*/, "", key); sub(/^[ \t]*/, "", key)
    if (key == "") next
    if (!((group, key) in value)) { order[++count] = group SUBSEP key }
    value[group, key] = line
    next
}
function flush(   i, parts) {
    for (i = 1; i <= count; i++) {
        split(order[i], parts, SUBSEP)
        if (parts[1] == current && !(order[i] in done)) { print value[order[i]]; done[order[i]] = 1 }
    }
}
{
    line = $0
    if (line ~ /^[ \t]*\[.*\][ \t]*$/) {
        flush(); current = line; gsub(/[ \t]/, "", current); seen[current] = 1; print; next
    }
    key = line; sub(/^[ \t]*[;#]?[ \t]*/, "", key)
    if (key ~ /=/) {
        sub(/[ \t]*=.*/, "", key)
        if ((current, key) in value) {
            if (!((current SUBSEP key) in done)) { print value[current, key]; done[current SUBSEP key] = 1 }
            next
        }
    }
    print
}
END {
    flush()
    for (i = 1; i <= count; i++) {
        split(order[i], parts, SUBSEP)
        if (!(order[i] in done)) {
            if (!(parts[1] in printed) && !(parts[1] in seen)) { print ""; print parts[1] }
            printed[parts[1]] = 1
            print value[order[i]]; done[order[i]] = 1
        }
    }
}
