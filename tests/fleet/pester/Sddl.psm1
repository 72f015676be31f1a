# Security descriptors for the tests, written in the security descriptor
# definition language (SDDL) and turned into the binary, self-relative form
# that Windows gives run_corvan.ps1 (Get-Acl's GetSecurityDescriptorBinaryForm).
# The script reads only that form; this writer is the tests' own, made from
# the format's description (MS-DTYP 2.4.6) and not from the script's reader.
#   ConvertTo-Descriptor SDDL    the binary form, as a byte array

# The rights and accounts that SDDL writes as two letters
# (https://learn.microsoft.com/windows/win32/secauthz/ace-strings,
# https://learn.microsoft.com/windows/win32/secauthz/sid-strings).
$script:Rights = @{
    GA = 0x10000000; GR = 2147483648; GW = 0x40000000; GX = 0x20000000
    RC = 0x00020000; SD = 0x00010000; WD = 0x00040000; WO = 0x00080000
    CC = 0x1; DC = 0x2; LC = 0x4; SW = 0x8; RP = 0x10; WP = 0x20; DT = 0x40; LO = 0x80; CR = 0x100
    FA = 0x1F01FF; FR = 0x120089; FW = 0x120116; FX = 0x1200A0
}
$script:Sids = @{
    AN = 'S-1-5-7'; AU = 'S-1-5-11'; BA = 'S-1-5-32-544'; BG = 'S-1-5-32-546'; BU = 'S-1-5-32-545'
    CG = 'S-1-3-1'; CO = 'S-1-3-0'; IU = 'S-1-5-4'; LS = 'S-1-5-19'; NS = 'S-1-5-20'; OW = 'S-1-3-4'
    PS = 'S-1-5-10'; SY = 'S-1-5-18'; WD = 'S-1-1-0'; AC = 'S-1-15-2-1'
}
# ACE types (MS-DTYP 2.4.4.1): allow, deny, audit, and the object and
# callback forms, which carry object GUIDs before the SID or a condition
# after it.
$script:Types = @{ A = 0x00; D = 0x01; AU = 0x02; OA = 0x05; OD = 0x06; XA = 0x09; XD = 0x0A; ZA = 0x0B }
$script:ObjectTypes = @(0x05, 0x06, 0x0B)
$script:CallbackTypes = @(0x09, 0x0A, 0x0B)
$script:AceFlags = @{ OI = 0x01; CI = 0x02; NP = 0x04; IO = 0x08; ID = 0x10; SA = 0x40; FA = 0x80 }

function ConvertFrom-SddlSid([String]$Text) {
    if ($script:Sids.ContainsKey($Text)) { return $script:Sids[$Text] }
    if ($Text -match '^S-1(-\d+)+$') { return $Text.ToUpperInvariant() }
    throw "not a SID the tests know: '$Text'"
}

function ConvertFrom-SddlRights([String]$Text) {
    if ($Text -match '^0x[0-9a-fA-F]{1,8}$') { return [Convert]::ToInt64($Text.Substring(2), 16) }
    if ($Text -match '^[0-9]+$') { return [long]$Text }
    [long]$mask = 0
    for ($i = 0; $i -lt $Text.Length; $i += 2) {
        $code = $Text.Substring($i, [Math]::Min(2, $Text.Length - $i))
        if (-not $script:Rights.ContainsKey($code)) { throw "rights the tests do not know: '$Text'" }
        $mask = $mask -bor [long]$script:Rights[$code]
    }
    $mask
}

function ConvertFrom-Sddl([String]$Sddl) {
    # O:owner G:group D:flags(ace)(ace)... S:...; the owner, and the access
    # list ($null for none, or NO_ACCESS_CONTROL), each entry with Type,
    # Flags, Mask, Sid and the object GUIDs and condition as written.
    $owner = $null
    $dacl = $null
    # An entry in parentheses, which a condition's own may nest in.
    $entryPattern = '\((?<e>(?>[^()]+|\((?<d>)|\)(?<-d>))*(?(d)(?!)))\)'
    foreach ($part in [regex]::Matches($Sddl, "(?<tag>[OGDS]):(?<body>($entryPattern|[^:(])*?)(?=[OGDS]:|`$)")) {
        $body = $part.Groups['body'].Value
        switch -CaseSensitive ($part.Groups['tag'].Value) {
            'O' { $owner = ConvertFrom-SddlSid $body }
            'D' {
                if ($body -cmatch '^NO_ACCESS_CONTROL') { $dacl = $null; break }
                $dacl = @(foreach ($entry in [regex]::Matches($body, $entryPattern)) {
                        $fields = $entry.Groups['e'].Value -split ';', 7
                        [long]$flags = 0
                        for ($i = 0; $i -lt $fields[1].Length; $i += 2) { $flags = $flags -bor $script:AceFlags[$fields[1].Substring($i, 2)] }
                        [PSCustomObject]@{ Type = $fields[0]; Flags = $flags; Mask = ConvertFrom-SddlRights $fields[2]
                            Object = $fields[3]; Inherited = $fields[4]; Sid = ConvertFrom-SddlSid $fields[5]
                            Condition = $(if ($fields.Count -gt 6) { $fields[6] } else { '' }) }
                    })
            }
        }
    }
    [PSCustomObject]@{ Owner = $owner; Dacl = $dacl; HasDacl = $Sddl -cmatch 'D:' -and $Sddl -cnotmatch 'D:NO_ACCESS_CONTROL' }
}

function ConvertTo-RawSid([String]$Text) {
    $parts = $Text.Split('-')
    $sub = @($parts | Select-Object -Skip 3)
    $bytes = [byte[]]@(1, $sub.Count, 0, 0, 0, 0, 0, [byte]$parts[2])
    foreach ($s in $sub) { $bytes += [BitConverter]::GetBytes([uint32]$s) }
    , $bytes
}

function ConvertTo-RawAce($Ace) {
    if (-not $script:Types.ContainsKey($Ace.Type)) { throw "an entry type the tests do not write: $($Ace.Type)" }
    $type = $script:Types[$Ace.Type]
    $body = [BitConverter]::GetBytes([uint32]$Ace.Mask)
    if ($script:ObjectTypes -contains $type) {
        $objectFlags = [int]($Ace.Object -ne '') + 2 * [int]($Ace.Inherited -ne '')
        $body += [BitConverter]::GetBytes([uint32]$objectFlags)
        foreach ($guid in @($Ace.Object, $Ace.Inherited) | Where-Object { $_ }) { $body += ([Guid]$guid).ToByteArray() }
    }
    $body += ConvertTo-RawSid $Ace.Sid
    if ($script:CallbackTypes -contains $type) {
        # A condition in its binary form starts "artx"; what follows is not
        # read by the script, so any bytes stand for it, padded to 4.
        $body += [Text.Encoding]::ASCII.GetBytes('artx') + [byte[]]@(0xFB, 0, 0, 0)
    }
    , ([byte[]]@($type, [byte]$Ace.Flags) + [BitConverter]::GetBytes([uint16](4 + $body.Length)) + $body)
}

function ConvertTo-Descriptor([String]$Sddl, [switch]$DaclPresentFlagCleared) {
    # Header, owner, then the access list (revision 4 when it holds object
    # entries). -DaclPresentFlagCleared: the list is written and its offset
    # set, but SE_DACL_PRESENT is not, which makes it no list at all.
    $parsed = ConvertFrom-Sddl $Sddl
    $owner = if ($parsed.Owner) { ConvertTo-RawSid $parsed.Owner } else { [byte[]]@() }
    $entries = [byte[]]@()
    $revision = 2
    foreach ($ace in @($parsed.Dacl)) {
        if ($null -eq $ace) { continue }
        $entries += ConvertTo-RawAce $ace
        if ($script:ObjectTypes -contains $script:Types[$ace.Type]) { $revision = 4 }
    }
    $hasDacl = $parsed.HasDacl
    $control = 0x8000 -bor $(if ($hasDacl -and -not $DaclPresentFlagCleared) { 4 } else { 0 })
    $acl = [byte[]]@($revision, 0) + [BitConverter]::GetBytes([uint16](8 + $entries.Length)) +
        [BitConverter]::GetBytes([uint16]@($parsed.Dacl | Where-Object { $_ }).Count) + [byte[]]@(0, 0) + $entries
    $daclAt = if ($hasDacl) { 20 + $owner.Length } else { 0 }
    $bytes = [byte[]]@(1, 0) + [BitConverter]::GetBytes([uint16]$control) +
        [BitConverter]::GetBytes([uint32]$(if ($owner.Length) { 20 } else { 0 })) + [BitConverter]::GetBytes([uint32]0) +
        [BitConverter]::GetBytes([uint32]0) + [BitConverter]::GetBytes([uint32]$daclAt) + $owner
    if ($hasDacl) { $bytes += $acl }
    , $bytes
}

Export-ModuleMember -Function ConvertTo-Descriptor
