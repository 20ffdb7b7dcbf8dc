# Prints one string value of a settings file (hklm.reg) as the server reads it, or nothing when the
# server would not read it (no such value, a dword, or a line anywhere that does not parse, which
# makes the server refuse the whole file). Usage:
#   awk -v key='SOFTWARE\\Kormin\\Ravlen' -v name=TCPPort -f scripts/hklm_value.awk hklm.reg
# (awk reads "\\" in -v as one backslash).
# As the server: a line may end in CR LF; blank lines and lines starting with ";" are skipped; key
# paths compare without regard to case and to empty components; value names compare without regard
# to case, and the first line of a name counts; inside quotes "\\" is "\", "\"" a quote, "\r" and
# "\n" CR and LF, and any other backslash makes the line one that does not parse; a UTF-8 byte
# order mark before the first line is skipped.

# The quoted text at position pos of line; sets pos past the closing quote; "" with ok = 0 when
# the quotes do not close.
function unquote(line,    out, c, e) {
    ok = 0
    if (substr(line, pos, 1) != "\"") return ""
    out = ""
    for (pos++; pos <= length(line); pos++) {
        c = substr(line, pos, 1)
        if (c == "\"") { pos++; ok = 1; return out }
        if (c == "\\") {
            if (++pos > length(line)) return ""
            e = substr(line, pos, 1)
            if (e != "r" && e != "n" && e != "\\" && e != "\"") return ""
            out = out (e == "r" ? "\r" : e == "n" ? "\n" : e)
        } else {
            out = out c
        }
    }
    return ""
}

function normalized(path,    parts, n, i, out) {
    n = split(path, parts, "\\")
    out = ""
    for (i = 1; i <= n; i++)
        if (parts[i] != "") out = out (out == "" ? "" : "\\") parts[i]
    return tolower(out)
}

BEGIN { wanted = normalized(key); inkey = 0; found = 0; broken = 0; value = "" }

{
    line = $0
    # The mark as bytes (mawk, or gawk in the C locale), or as one character (gawk in UTF-8).
    if (NR == 1 && substr(line, 1, 3) == sprintf("%c%c%c", 239, 187, 191)) line = substr(line, 4)
    else if (NR == 1 && substr(line, 1, 1) == sprintf("%c", 65279)) line = substr(line, 2)
    sub(/\r$/, "", line)
    if (line == "" || substr(line, 1, 1) == ";") next
    if (substr(line, 1, 1) == "[") {
        if (substr(line, length(line), 1) != "]") { broken = 1; exit }
        inkey = normalized(substr(line, 2, length(line) - 2)) == wanted
        seen = 1
        next
    }
    if (!seen) { broken = 1; exit }
    pos = 1
    valueName = unquote(line)
    if (!ok || substr(line, pos, 1) != "=") { broken = 1; exit }
    pos++
    if (substr(line, pos, 6) == "dword:") {
        hex = substr(line, pos + 6)
        if (hex == "" || length(hex) > 8 || hex ~ /[^0-9a-fA-F]/) { broken = 1; exit }
        if (inkey && !found && tolower(valueName) == tolower(name)) { found = 1; isText = 0 }
        next
    }
    text = unquote(line)
    if (!ok || pos != length(line) + 1) { broken = 1; exit }
    if (inkey && !found && tolower(valueName) == tolower(name)) { found = 1; isText = 1; value = text }
}

END { if (!broken && found && isText) printf "%s", value }
