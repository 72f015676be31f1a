# Runs corvan on a Windows server: the counterpart of run_corvan.sh, run by
# tasks/windows.yml through ansible.windows.win_powershell, which passes the
# parameters below by name.
#   -Stage folder   makes the work folder, or checks the one found (before
#                   win_copy puts the package into it)
#   -Stage run      checks the folder and what is in it again, runs corvan
#                   there and prints its exit status, then the report and the
#                   log in base64 (see parse_run in corvan_fleet.py)
# The run stage is started as an asynchronous job (async and poll on the
# task): Ansible runs such a job in a process of its own on the server that
# outlives the WinRM connection and the task's timeouts
# (https://docs.ansible.com/ansible/latest/playbook_guide/playbooks_async.html),
# so a dropped connection does not end corvan in the middle of a burn.
#
# The same script runs under Windows PowerShell 5.1 (what win_powershell
# starts by default) and PowerShell 7 (executable: pwsh), and only the
# functions under "Windows only" below need Windows: the checks run them on
# Linux with those replaced (tests/fleet/pester/). So no construct that only
# one of them has; in particular corvan is not run with the call operator:
# Windows PowerShell 5.1 turns each line a native program writes to standard
# error into an error record, which $ErrorActionPreference = 'Stop' makes a
# terminating error; only PowerShell 7 stopped applying the preference to
# them ("the runtime no longer applies $ErrorActionPreference if the
# ErrorRecord comes from a native command",
# https://github.com/PowerShell/PowerShell/pull/13361). corvan is started as a
# System.Diagnostics.Process with both streams copied to files.
[CmdletBinding()]
param (
    [Parameter(Mandatory = $true)]
    [ValidateSet('folder', 'run')]
    [String]$Stage,

    [Parameter(Mandatory = $true)]
    [String]$WorkDir,

    [String[]]$ToolDirs = @(),

    [String]$Program = 'corvan.exe',

    [String]$Log = 'C:\ravuvido.log',

    [String[]]$Arguments = @()
)

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 2.0

# corvan writes at most 50 devices; the controller refuses more than 1 MiB.
$maxReportBytes = 1048576

# --- Windows only ------------------------------------------------------------

function Get-CurrentSid {
    # The account this runs as: the WinRM user, or the become user.
    [System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value
}

function Get-PathDescriptor([String]$Path) {
    # The owner and access list of a file or folder as a self-relative
    # security descriptor, in bytes: the binary form names every account by
    # its SID, where the text form (SDDL) may use aliases such as LA for the
    # local Administrator that only this machine can resolve.
    $acl = Get-Acl -LiteralPath $Path
    , $acl.GetSecurityDescriptorBinaryForm()
}

function New-PrivateFolder([String]$Path) {
    # Protected from inheritance: only SYSTEM and Administrators, full
    # control, for the folder and everything in it.
    $acl = New-Object System.Security.AccessControl.DirectorySecurity
    $acl.SetAccessRuleProtection($true, $false)
    $inherit = [System.Security.AccessControl.InheritanceFlags]'ContainerInherit, ObjectInherit'
    foreach ($sid in @($sidSystem, $sidAdministrators)) {
        $rule = New-Object System.Security.AccessControl.FileSystemAccessRule(
            (New-Object System.Security.Principal.SecurityIdentifier($sid)), 'FullControl', $inherit, 'None', 'Allow')
        $acl.AddAccessRule($rule)
    }
    # Created with the ACL in place, never open for a moment. .NET Framework
    # (Windows PowerShell) has Directory.CreateDirectory(String,
    # DirectorySecurity); .NET (PowerShell 7) has instead
    # FileSystemAclExtensions.CreateDirectory(DirectorySecurity, String),
    # which "creates a directory and returns it, ensuring it is created with
    # the specified directory security"
    # (https://learn.microsoft.com/dotnet/api/system.io.filesystemaclextensions.createdirectory).
    # Whichever this runtime has is used.
    $framework = [System.IO.Directory].GetMethod('CreateDirectory',
        [Type[]]@([String], [System.Security.AccessControl.DirectorySecurity]))
    if ($null -ne $framework) {
        [void]$framework.Invoke($null, [Object[]]@($Path, $acl))
    } else {
        $extensions = 'System.IO.FileSystemAclExtensions' -as [Type]
        [void]$extensions::CreateDirectory($acl, $Path)
    }
}

# --- security descriptors ------------------------------------------------------

# Who may control the work folder and what is in it: the local system, the
# local Administrators group and the account this runs as. corvan runs with
# that account's rights and burns what it finds in the folder, so anybody
# else able to write there could swap corvan or an image between the copy
# and the burn. CREATOR OWNER (S-1-3-0) stands for whoever creates a file in
# the folder, which only those may do.
$sidSystem = 'S-1-5-18'
$sidAdministrators = 'S-1-5-32-544'
$sidCreatorOwner = 'S-1-3-0'

# Access rights that let an account change a file or folder or its
# permissions: write data or add a file (0x2), append data or add a
# subfolder (0x4), write extended attributes (0x10), delete a child (0x40),
# write attributes (0x100), DELETE, WRITE_DAC, WRITE_OWNER, and the generic
# rights GENERIC_ALL and GENERIC_WRITE, which inherit-only entries carry and
# which become write access on every file put into the folder
# (https://learn.microsoft.com/windows/win32/secauthz/access-mask-format).
$writeMask = [long]0x00000002 -bor 0x00000004 -bor 0x00000010 -bor 0x00000040 -bor 0x00000100 `
    -bor 0x00010000 -bor 0x00040000 -bor 0x00080000 -bor 0x10000000 -bor 0x40000000

# The rights and accounts that SDDL writes as two letters
# (https://learn.microsoft.com/windows/win32/secauthz/ace-strings,
# https://learn.microsoft.com/windows/win32/secauthz/sid-strings). An alias
# missing here (one relative to a domain or this machine, such as LA or DA)
# is kept as written, and so never taken for a trusted account.
$sddlRights = @{
    GA = 0x10000000; GR = 2147483648; GW = 0x40000000; GX = 0x20000000
    RC = 0x00020000; SD = 0x00010000; WD = 0x00040000; WO = 0x00080000
    CC = 0x1; DC = 0x2; LC = 0x4; SW = 0x8; RP = 0x10; WP = 0x20; DT = 0x40; LO = 0x80; CR = 0x100
    FA = 0x1F01FF; FR = 0x120089; FW = 0x120116; FX = 0x1200A0
    KA = 0xF003F; KR = 0x20019; KW = 0x20006; KX = 0x20019
    NR = 0x1; NW = 0x2; NX = 0x4
}
$sddlSids = @{
    AN = 'S-1-5-7'; AO = 'S-1-5-32-548'; AU = 'S-1-5-11'; BA = 'S-1-5-32-544'; BG = 'S-1-5-32-546'
    BO = 'S-1-5-32-551'; BU = 'S-1-5-32-545'; CG = 'S-1-3-1'; CO = 'S-1-3-0'; ED = 'S-1-5-9'
    IU = 'S-1-5-4'; LS = 'S-1-5-19'; NS = 'S-1-5-20'; NU = 'S-1-5-2'; OW = 'S-1-3-4'
    PO = 'S-1-5-32-550'; PS = 'S-1-5-10'; PU = 'S-1-5-32-547'; RC = 'S-1-5-12'; RD = 'S-1-5-32-555'
    RE = 'S-1-5-32-552'; RU = 'S-1-5-32-554'; SO = 'S-1-5-32-549'; SU = 'S-1-5-6'; SY = 'S-1-5-18'
    WD = 'S-1-1-0'; WR = 'S-1-5-33'
}
# ACE types that allow, and that deny (SDDL and binary). Any other type in
# an access list is not judged but refused.
$sddlAllow = @('A', 'OA', 'XA', 'ZA')
$sddlDeny = @('D', 'OD', 'XD')
$rawAllow = @(0x00, 0x05, 0x09, 0x0B)
$rawDeny = @(0x01, 0x06, 0x0A, 0x0C)

function New-Descriptor($Owner, $Dacl) {
    # $Dacl: $null for a descriptor without an access list (which lets
    # everybody do anything), otherwise the entries, each with Kind (Allow,
    # Deny or a type not understood), Mask and Sid.
    New-Object PSObject -Property @{ Owner = $Owner; Dacl = $Dacl }
}

function New-Ace([String]$Kind, [long]$Mask, [String]$Sid) {
    New-Object PSObject -Property @{ Kind = $Kind; Mask = $Mask; Sid = $Sid }
}

function ConvertFrom-SddlSid([String]$Text) {
    if ($sddlSids.ContainsKey($Text)) {
        return $sddlSids[$Text]
    }
    if ($Text -cmatch '^[A-Z]{2}$') {
        return $Text
    }
    if ($Text -match '^S-1(-\d+)+$') {
        return $Text.ToUpperInvariant()
    }
    throw "not a SID: '$Text'"
}

function ConvertFrom-SddlRights([String]$Text) {
    if ($Text -match '^0x[0-9a-fA-F]{1,8}$') {
        return [Convert]::ToInt64($Text.Substring(2), 16)
    }
    if ($Text -match '^0[0-7]+$') {
        return [Convert]::ToInt64($Text, 8)
    }
    if ($Text -match '^[0-9]+$') {
        return [long]$Text
    }
    if ($Text.Length % 2 -ne 0) {
        throw "rights not understood: '$Text'"
    }
    [long]$mask = 0
    for ($i = 0; $i -lt $Text.Length; $i += 2) {
        $code = $Text.Substring($i, 2)
        if (-not $sddlRights.ContainsKey($code)) {
            throw "rights not understood: '$Text'"
        }
        $mask = $mask -bor [long]$sddlRights[$code]
    }
    $mask
}

function ConvertFrom-Sddl([String]$Sddl) {
    # The owner and access list of a descriptor in the security descriptor
    # definition language: O:owner G:group D:flags(ace)(ace)... S:...
    # (https://learn.microsoft.com/openspecs/windows_protocols/ms-dtyp/f4296d69-1c0f-491f-9587-a960b292d070).
    $owner = $null
    $dacl = $null
    $i = 0
    while ($i -lt $Sddl.Length) {
        if ($i + 1 -ge $Sddl.Length -or $Sddl[$i + 1] -cne ':') {
            throw "no component at '$($Sddl.Substring($i))'"
        }
        $tag = [String]$Sddl[$i]
        $i += 2
        $start = $i
        $depth = 0
        while ($i -lt $Sddl.Length) {
            $c = [String]$Sddl[$i]
            if ($c -ceq '(') {
                $depth++
            } elseif ($c -ceq ')') {
                $depth--
            } elseif ($depth -eq 0 -and $i + 1 -lt $Sddl.Length -and $Sddl[$i + 1] -ceq ':' -and 'OGDS'.Contains($c)) {
                break
            }
            $i++
        }
        $part = $Sddl.Substring($start, $i - $start)
        if ($tag -ceq 'O') {
            $owner = ConvertFrom-SddlSid $part
        } elseif ($tag -ceq 'D') {
            $dacl = ConvertFrom-SddlAcl $part
        } elseif ($tag -cne 'G' -and $tag -cne 'S') {
            throw "unknown component '${tag}:'"
        }
    }
    New-Descriptor $owner $dacl
}

function ConvertFrom-SddlAcl([String]$Text) {
    $open = $Text.IndexOf('(')
    $flags = if ($open -lt 0) { $Text } else { $Text.Substring(0, $open) }
    if ($flags -cmatch 'NO_ACCESS_CONTROL') {
        return $null
    }
    if ($flags -cnotmatch '^(P|AI|AR)*$') {
        throw "access list flags not understood: '$flags'"
    }
    $aces = New-Object System.Collections.ArrayList
    $i = if ($open -lt 0) { $Text.Length } else { $open }
    while ($i -lt $Text.Length) {
        if ($Text[$i] -cne '(') {
            throw "an entry does not start at '$($Text.Substring($i))'"
        }
        $depth = 0
        $start = $i
        do {
            if ($Text[$i] -ceq '(') { $depth++ } elseif ($Text[$i] -ceq ')') { $depth-- }
            $i++
        } while ($depth -gt 0 -and $i -lt $Text.Length)
        if ($depth -ne 0) {
            throw "an entry is not closed: '$($Text.Substring($start))'"
        }
        # type;flags;rights;object;inherited object;account[;condition]
        $fields = $Text.Substring($start + 1, $i - $start - 2) -split ';', 7
        if ($fields.Count -lt 6) {
            throw "an entry is too short: '$($Text.Substring($start, $i - $start))'"
        }
        $kind = if ($sddlAllow -ccontains $fields[0]) { 'Allow' }
                elseif ($sddlDeny -ccontains $fields[0]) { 'Deny' }
                else { "type $($fields[0])" }
        [void]$aces.Add((New-Ace $kind (ConvertFrom-SddlRights $fields[2]) (ConvertFrom-SddlSid $fields[5])))
    }
    , $aces.ToArray()
}

function ConvertFrom-RawSid([byte[]]$Bytes, [int]$Offset) {
    # Revision, count of subauthorities, a 6-byte big-endian authority, then
    # the subauthorities, 32-bit little-endian each (MS-DTYP 2.4.2.2).
    if ($Offset + 8 -gt $Bytes.Length -or $Bytes[$Offset] -ne 1) {
        throw "no SID at offset $Offset"
    }
    $count = $Bytes[$Offset + 1]
    if ($Offset + 8 + 4 * $count -gt $Bytes.Length) {
        throw "the SID at offset $Offset runs past the end"
    }
    [long]$authority = 0
    for ($k = 2; $k -lt 8; $k++) {
        $authority = $authority * 256 + $Bytes[$Offset + $k]
    }
    $text = 'S-1-' + $(if ($authority -lt 4294967296) { "$authority" } else { '0x{0:X12}' -f $authority })
    for ($k = 0; $k -lt $count; $k++) {
        $text += '-' + [BitConverter]::ToUInt32($Bytes, $Offset + 8 + 4 * $k)
    }
    $text
}

function ConvertFrom-RawDescriptor([byte[]]$Bytes) {
    # A self-relative security descriptor: revision, control flags, then the
    # offsets of owner, group, system and access lists (MS-DTYP 2.4.6); an
    # access list is a header and its entries, each entry a type, flags, size
    # and, for the types judged here, a mask and a SID (MS-DTYP 2.4.4, 2.4.5,
    # https://learn.microsoft.com/openspecs/windows_protocols/ms-dtyp/2918391b-75b9-4eeb-83f0-7fdc04a5c6c9).
    if ($Bytes.Length -lt 20 -or $Bytes[0] -ne 1) {
        throw 'not a security descriptor'
    }
    $control = [BitConverter]::ToUInt16($Bytes, 2)
    if (($control -band 0x8000) -eq 0) {
        throw 'not a self-relative security descriptor'
    }
    $ownerAt = [BitConverter]::ToUInt32($Bytes, 4)
    $daclAt = [BitConverter]::ToUInt32($Bytes, 16)
    $owner = if ($ownerAt -ne 0) { ConvertFrom-RawSid $Bytes $ownerAt } else { $null }
    # SE_DACL_PRESENT (0x4) unset, or no list, is a null access list.
    if (($control -band 0x0004) -eq 0 -or $daclAt -eq 0) {
        return New-Descriptor $owner $null
    }
    if ($daclAt + 8 -gt $Bytes.Length) {
        throw 'the access list runs past the end'
    }
    $aclEnd = $daclAt + [BitConverter]::ToUInt16($Bytes, $daclAt + 2)
    $count = [BitConverter]::ToUInt16($Bytes, $daclAt + 4)
    if ($aclEnd -gt $Bytes.Length) {
        throw 'the access list runs past the end'
    }
    $aces = New-Object System.Collections.ArrayList
    $at = $daclAt + 8
    for ($n = 0; $n -lt $count; $n++) {
        if ($at + 4 -gt $aclEnd) {
            throw 'an entry runs past the access list'
        }
        $type = $Bytes[$at]
        $size = [BitConverter]::ToUInt16($Bytes, $at + 2)
        if ($size -lt 4 -or $at + $size -gt $aclEnd) {
            throw 'an entry runs past the access list'
        }
        $kind = if ($rawAllow -contains $type) { 'Allow' } elseif ($rawDeny -contains $type) { 'Deny' } else { "type $type" }
        if ($kind -eq 'Allow' -or $kind -eq 'Deny') {
            if ($size -lt 16) {
                throw 'an entry is too short'
            }
            [long]$mask = [BitConverter]::ToUInt32($Bytes, $at + 4)
            $sidAt = $at + 8
            if ($type -eq 0x05 -or $type -eq 0x06 -or $type -eq 0x0B -or $type -eq 0x0C) {
                # Object entries: flags saying which of two GUIDs follow.
                $objectFlags = [BitConverter]::ToUInt32($Bytes, $at + 8)
                $sidAt = $at + 12 + 16 * [int](($objectFlags -band 1) -ne 0) + 16 * [int](($objectFlags -band 2) -ne 0)
            }
            $sid = ConvertFrom-RawSid $Bytes $sidAt
            [void]$aces.Add((New-Ace $kind $mask $sid))
        } else {
            [void]$aces.Add((New-Ace $kind 0 ''))
        }
        $at += $size
    }
    New-Descriptor $owner $aces.ToArray()
}

function Get-DescriptorFault($Descriptor, [String[]]$Trusted) {
    # Why a file or folder with this security descriptor (SDDL text or the
    # binary form) could be changed by an account outside $Trusted, or
    # nothing when it cannot. Every allow entry counts, inherited or
    # inheritable alike: an inherit-only entry is what each file put into the
    # folder gets. Deny entries only take rights away.
    try {
        $parsed = if ($Descriptor -is [String]) { ConvertFrom-Sddl $Descriptor } else { ConvertFrom-RawDescriptor ([byte[]]$Descriptor) }
    } catch {
        return "its permissions cannot be read ($($_.Exception.Message))"
    }
    # The owner may always change the permissions.
    if ($null -eq $parsed.Owner -or $Trusted -notcontains $parsed.Owner) {
        return "it is owned by $($parsed.Owner)"
    }
    if ($null -eq $parsed.Dacl) {
        return 'it has no access list, so anybody may write to it'
    }
    foreach ($ace in $parsed.Dacl) {
        if ($ace.Kind -eq 'Deny') {
            continue
        }
        if ($ace.Kind -ne 'Allow') {
            return "its access list has an entry of $($ace.Kind), not understood here"
        }
        if (($ace.Mask -band $writeMask) -ne 0 -and $Trusted -notcontains $ace.Sid -and $ace.Sid -ne $sidCreatorOwner) {
            return "$($ace.Sid) may write to it"
        }
    }
    $null
}

# --- the work folder -----------------------------------------------------------

function Stop-Run([String]$Message) {
    # Read by the controller as a run that did not get as far as corvan.
    throw "corvan-fleet: $Message"
}

function Test-Entry([String]$Folder, [String]$Path, [String]$What, [String[]]$Trusted, [switch]$MustBeFolder) {
    # $What: the entry's name within the folder, or nothing for the folder.
    # Whether the entry is a folder: .NET's own calls, not the provider's,
    # which take a backslash for a separator on every system.
    $subject = if ($What) { $What } else { 'it' }
    $attributes = [System.IO.File]::GetAttributes($Path)
    if ($attributes -band [System.IO.FileAttributes]::ReparsePoint) {
        Stop-Run "refusing the work folder ${Folder}: $subject is a link"
    }
    $isFolder = ($attributes -band [System.IO.FileAttributes]::Directory) -ne 0
    if ($MustBeFolder -and -not $isFolder) {
        Stop-Run "refusing the work folder ${Folder}: $subject is not a folder"
    }
    $fault = Get-DescriptorFault (Get-PathDescriptor $Path) $Trusted
    if ($null -ne $fault) {
        Stop-Run "refusing the work folder ${Folder}: $(if ($What) { "${What}: " })$fault"
    }
    $isFolder
}

function Test-WorkFolder([String]$Path) {
    # The folder, then everything in it: a file that another account may
    # write to could be swapped for another between the copy and the burn.
    # Links are refused, not followed.
    $trusted = @($sidSystem, $sidAdministrators, (Get-CurrentSid))
    [void](Test-Entry $Path $Path '' $trusted -MustBeFolder)
    $root = $Path.TrimEnd('\', '/')
    $folders = New-Object System.Collections.Queue
    $folders.Enqueue($Path)
    while ($folders.Count -gt 0) {
        foreach ($entry in [System.IO.Directory]::GetFileSystemEntries($folders.Dequeue())) {
            if (Test-Entry $Path $entry $entry.Substring($root.Length + 1) $trusted) {
                $folders.Enqueue($entry)
            }
        }
    }
}

# --- running corvan --------------------------------------------------------------

function ConvertTo-ArgumentText([String]$Text) {
    # One argument of a Windows command line, as the C runtime's parser (and
    # CommandLineToArgvW) reads it back: quoted when it is empty or holds a
    # blank or a quote; backslashes doubled where a quote follows them
    # (https://learn.microsoft.com/cpp/c-language/parsing-c-command-line-arguments).
    # ProcessStartInfo.ArgumentList, which would do this, is missing from
    # .NET Framework.
    if ($Text.Length -gt 0 -and $Text -notmatch '[\s"]') {
        return $Text
    }
    $out = New-Object System.Text.StringBuilder
    [void]$out.Append('"')
    $backslashes = 0
    foreach ($c in $Text.ToCharArray()) {
        if ($c -eq [char]'\') {
            $backslashes++
            continue
        }
        if ($c -eq [char]'"') {
            [void]$out.Append([char]'\', 2 * $backslashes + 1)
        } elseif ($backslashes -gt 0) {
            [void]$out.Append([char]'\', $backslashes)
        }
        [void]$out.Append($c)
        $backslashes = 0
    }
    if ($backslashes -gt 0) {
        [void]$out.Append([char]'\', 2 * $backslashes)
    }
    [void]$out.Append('"')
    $out.ToString()
}

function Invoke-Program([String]$Path, [String[]]$ArgumentList, [String]$Directory, [String[]]$PathFirst,
                        [String]$OutputFile, [String]$ErrorFile) {
    # Runs a program to its end and gives its exit status, or nothing when
    # it cannot be started. Its standard output and standard error go to
    # files, copied there by the runtime, so that no line of either reaches
    # PowerShell's streams; its standard input is closed at once, so that a
    # question is answered by the end of input.
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $Path
    $info.Arguments = (@($ArgumentList | ForEach-Object { ConvertTo-ArgumentText $_ }) -join ' ')
    $info.WorkingDirectory = $Directory
    # .NET Framework starts through the shell unless told otherwise, and
    # then cannot redirect.
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    if ($PathFirst.Count -gt 0) {
        # Never an empty entry, which would stand for the working folder.
        $found = @($info.EnvironmentVariables['PATH'] | Where-Object { $_ })
        $info.EnvironmentVariables['PATH'] = (@($PathFirst) + $found) -join [System.IO.Path]::PathSeparator
    }
    $output = New-Object System.IO.FileStream($OutputFile, 'Create', 'Write', 'Read')
    $errors = New-Object System.IO.FileStream($ErrorFile, 'Create', 'Write', 'Read')
    $process = New-Object System.Diagnostics.Process
    $process.StartInfo = $info
    try {
        try {
            [void]$process.Start()
        } catch {
            # No such program, or not one this system can run.
            return $null
        }
        $process.StandardInput.Close()
        # Both pipes are drained side by side: a program blocked on one full
        # pipe while the other is read would never end (see the remarks of
        # https://learn.microsoft.com/dotnet/api/system.diagnostics.processstartinfo.redirectstandarderror).
        $copies = [System.Threading.Tasks.Task[]]@(
            $process.StandardOutput.BaseStream.CopyToAsync($output),
            $process.StandardError.BaseStream.CopyToAsync($errors))
        $process.WaitForExit()
        # A program of its own that corvan left running could keep a pipe
        # open; its output after corvan's end is not waited for past a minute.
        try {
            [void][System.Threading.Tasks.Task]::WaitAll($copies, 60000)
        } catch {
            # What corvan printed is kept for a person to read; a copy that
            # failed does not change what the run did.
        }
        $process.ExitCode
    } finally {
        $process.Dispose()
        $output.Dispose()
        $errors.Dispose()
    }
}

function Write-FileSection([String]$Name, [String]$Path, [long]$Limit) {
    # "corvan-fleet: NAME" and the file in base64, or NAME-too-large for a
    # file over $Limit bytes; nothing without a file. Read in one opening,
    # so the size checked is the size sent.
    if (-not [System.IO.File]::Exists($Path)) {
        return
    }
    $stream = New-Object System.IO.FileStream($Path, 'Open', 'Read', 'ReadWrite')
    try {
        if ($Limit -gt 0 -and $stream.Length -gt $Limit) {
            "corvan-fleet: $Name-too-large"
            return
        }
        $bytes = New-Object byte[] $stream.Length
        $read = 0
        while ($read -lt $bytes.Length) {
            $got = $stream.Read($bytes, $read, $bytes.Length - $read)
            if ($got -le 0) {
                break
            }
            $read += $got
        }
        "corvan-fleet: $Name"
        [Convert]::ToBase64String($bytes, 0, $read)
    } finally {
        $stream.Dispose()
    }
}

# --- the stages ----------------------------------------------------------------

function Test-FullPath([String]$Path, [char]$Separator = [System.IO.Path]::DirectorySeparatorChar) {
    # Path.IsPathRooted takes C:corvan (relative to drive C's current
    # folder) and \corvan (on the current drive) for rooted, and .NET
    # Framework has no IsPathFullyQualified: a drive and a separator, or
    # a UNC path, on Windows; a leading / elsewhere.
    if ($Separator -eq [char]'/') {
        return $Path.StartsWith('/')
    }
    $Path -match '^([A-Za-z]:[\\/]|[\\/]{2}[^\\/])'
}

if (-not (Test-FullPath $WorkDir)) {
    Stop-Run "the work folder must be an absolute path: $WorkDir"
}
if ([System.IO.Path]::GetFileName($Program) -cne $Program -or $Program -eq '' -or $Program -eq '.' -or $Program -eq '..') {
    Stop-Run "the program must be a file name in the work folder: $Program"
}
if ($Stage -eq 'folder') {
    if (-not ([System.IO.File]::Exists($WorkDir) -or [System.IO.Directory]::Exists($WorkDir))) {
        New-PrivateFolder $WorkDir
    }
    Test-WorkFolder $WorkDir
} else {
    Test-WorkFolder $WorkDir
    # A run that writes no report must not pass off the last run's.
    $report = [System.IO.Path]::Combine($WorkDir, 'report.xml')
    if ([System.IO.File]::Exists($report)) {
        try {
            [System.IO.File]::Delete($report)
        } catch {
            Stop-Run "cannot remove the last run's report: $($_.Exception.Message)"
        }
    }
    # corvan names its log by an absolute path on Windows and by a file name
    # in its working folder elsewhere.
    $logPath = if ([System.IO.Path]::IsPathRooted($Log)) { $Log } else { [System.IO.Path]::Combine($WorkDir, $Log) }
    $status = Invoke-Program ([System.IO.Path]::Combine($WorkDir, $Program)) $Arguments $WorkDir $ToolDirs `
        ([System.IO.Path]::Combine($WorkDir, 'corvan.console')) ([System.IO.Path]::Combine($WorkDir, 'corvan.errors'))
    if ($null -eq $status) {
        # Read by the controller as "corvan could not run".
        'corvan-fleet: status none'
    } else {
        "corvan-fleet: status $status"
    }
    # Not run (4: another run holds the lock): the log there is another run's.
    $ran = $null -ne $status -and $status -ne 4
    Write-FileSection 'report' $report $maxReportBytes
    if ($ran) {
        Write-FileSection 'log' $logPath 0
    }
    'corvan-fleet: end'
    # The controller decides what changed from the exit status. $Ansible is
    # there only when win_powershell runs the script (its options speak of
    # "the diff output set by $Ansible.Diff",
    # https://docs.ansible.com/ansible/latest/collections/ansible/windows/win_powershell_module.html).
    $module = Get-Variable -Name Ansible -ValueOnly -ErrorAction Ignore
    if ($null -ne $module) {
        $module.Changed = $false
    }
}
