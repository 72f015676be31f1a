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
# local Administrators group, the Windows Modules Installer (TrustedInstaller,
# the owner of C:\ and of the system's own folders) and the account this
# runs as. corvan runs with that account's rights and burns what it finds in
# the folder, so anybody else able to write there could swap corvan or an
# image between the copy and the burn. CREATOR OWNER (S-1-3-0) stands for
# whoever creates a file in the folder, which only those may do; OWNER
# RIGHTS (S-1-3-4) for the owner, which must be one of them
# (https://learn.microsoft.com/windows/win32/secauthz/well-known-sids).
$sidSystem = 'S-1-5-18'
$sidAdministrators = 'S-1-5-32-544'
$sidTrustedInstaller = 'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464'
$sidCreatorOwner = 'S-1-3-0'
$sidOwnerRights = 'S-1-3-4'

# Access rights that let an account change a file or folder or its
# permissions: write data or add a file (0x2), append data or add a
# subfolder (0x4), write extended attributes (0x10), delete a child (0x40),
# write attributes (0x100), DELETE, WRITE_DAC, WRITE_OWNER, and the generic
# rights GENERIC_ALL and GENERIC_WRITE, which inherit-only entries carry and
# which become write access on every file put into the folder
# (https://learn.microsoft.com/windows/win32/secauthz/access-mask-format).
$writeMask = [long]0x00000002 -bor 0x00000004 -bor 0x00000010 -bor 0x00000040 -bor 0x00000100 `
    -bor 0x00010000 -bor 0x00040000 -bor 0x00080000 -bor 0x10000000 -bor 0x40000000

# On the folder above the work folder, the rights that let an account put a
# folder of its own in the work folder's place: delete a child (0x40),
# DELETE (renaming the folder above away), WRITE_DAC, WRITE_OWNER and
# GENERIC_ALL. A file "can be deleted if ... the caller has FILE_DELETE_CHILD
# access to the parent folder" or DELETE on the file itself
# (https://learn.microsoft.com/windows/win32/fileio/file-security-and-access-rights);
# adding a folder (0x4), which every user may do at C:\, cannot take the
# name of one that is there, as the sticky bit keeps /tmp's users to their
# own entries on POSIX.
$replaceMask = [long]0x00000040 -bor 0x00010000 -bor 0x00040000 -bor 0x00080000 -bor 0x10000000

# ACE types that allow, and that deny: plain, object, callback and object
# callback (MS-DTYP 2.4.4.1). Any other type in an access list is not judged
# but refused. Object types carry flags saying which of two GUIDs come
# before the SID.
$rawAllow = @(0x00, 0x05, 0x09, 0x0B)
$rawDeny = @(0x01, 0x06, 0x0A, 0x0C)
$rawObject = @(0x05, 0x06, 0x0B, 0x0C)
# An entry only for what is put into the folder, not the folder itself.
$inheritOnly = 0x08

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
    # Gives Owner and Dacl: $null for no access list (which lets everybody
    # do anything), else its entries, each a Kind (Allow, Deny or a type not
    # understood), Flags, Mask and Sid.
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
        return New-Object PSObject -Property @{ Owner = $owner; Dacl = $null }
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
        [long]$mask = 0
        $sid = ''
        if ($kind -eq 'Allow' -or $kind -eq 'Deny') {
            if ($size -lt 16) {
                throw 'an entry is too short'
            }
            $mask = [BitConverter]::ToUInt32($Bytes, $at + 4)
            $sidAt = $at + 8
            if ($rawObject -contains $type) {
                $objectFlags = [BitConverter]::ToUInt32($Bytes, $at + 8)
                $sidAt = $at + 12 + 16 * [int](($objectFlags -band 1) -ne 0) + 16 * [int](($objectFlags -band 2) -ne 0)
            }
            # Within the entry: what follows its SID (a callback's
            # condition) is not read.
            $sid = ConvertFrom-RawSid ([byte[]]$Bytes[0..($at + $size - 1)]) $sidAt
        }
        [void]$aces.Add((New-Object PSObject -Property @{ Kind = $kind; Flags = [int]$Bytes[$at + 1]; Mask = $mask; Sid = $sid }))
        $at += $size
    }
    New-Object PSObject -Property @{ Owner = $owner; Dacl = $aces.ToArray() }
}

function Get-DescriptorFault([byte[]]$Descriptor, [String[]]$Trusted, [long]$Mask = $writeMask, [switch]$Itself) {
    # Why a file or folder with this security descriptor (the binary form)
    # could be changed by an account outside $Trusted, or nothing when it
    # cannot. Every allow entry counts, inherited or inheritable alike: an
    # inherit-only entry is what each file put into the folder gets; with
    # -Itself only the entries for the folder itself count (the folder above
    # the work folder, whose new entries are not the work folder's). Deny
    # entries only take rights away. $Mask: the rights that count.
    try {
        $parsed = ConvertFrom-RawDescriptor $Descriptor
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
        if ($Itself -and ($ace.Flags -band $inheritOnly) -ne 0) {
            continue
        }
        if (($ace.Mask -band $Mask) -ne 0 -and $Trusted -notcontains $ace.Sid -and
            $ace.Sid -ne $sidCreatorOwner -and $ace.Sid -ne $sidOwnerRights) {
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

function Test-Entry([String]$Kind, [String]$Folder, [String]$Path, [String]$What, [String[]]$Trusted, [switch]$MustBeFolder) {
    # $Kind: "work folder" or "tool folder"; $What: the entry's name within
    # the folder, or nothing for the folder. Whether the entry is a folder:
    # .NET's own calls, not the provider's, which take a backslash for a
    # separator on every system.
    $subject = if ($What) { $What } else { 'it' }
    $attributes = [System.IO.File]::GetAttributes($Path)
    if ($attributes -band [System.IO.FileAttributes]::ReparsePoint) {
        Stop-Run "refusing the $Kind ${Folder}: $subject is a link"
    }
    $isFolder = ($attributes -band [System.IO.FileAttributes]::Directory) -ne 0
    if ($MustBeFolder -and -not $isFolder) {
        Stop-Run "refusing the $Kind ${Folder}: $subject is not a folder"
    }
    $fault = Get-DescriptorFault (Get-PathDescriptor $Path) $Trusted
    if ($null -ne $fault) {
        Stop-Run "refusing the $Kind ${Folder}: $(if ($What) { "${What}: " })$fault"
    }
    $isFolder
}

function Test-Tree([String]$Kind, [String]$Path, [String[]]$Trusted) {
    # The folder, then everything in it: a file that another account may
    # write to could be swapped for another between the copy and the burn.
    # Links are refused, not followed.
    [void](Test-Entry $Kind $Path $Path '' $Trusted -MustBeFolder)
    $root = $Path.TrimEnd('\', '/')
    $folders = New-Object System.Collections.Queue
    $folders.Enqueue($Path)
    while ($folders.Count -gt 0) {
        foreach ($entry in [System.IO.Directory]::GetFileSystemEntries($folders.Dequeue())) {
            if (Test-Entry $Kind $Path $entry $entry.Substring($root.Length + 1) $Trusted) {
                $folders.Enqueue($entry)
            }
        }
    }
}

function Get-ParentPath([String]$Path) {
    # The folder above, or nothing for a root (C:\, \\server\share, /).
    # Not Path.GetDirectoryName, which .NET Framework lets throw on a
    # character it does not take in a path.
    $trimmed = $Path.TrimEnd('\', '/')
    $at = $trimmed.LastIndexOfAny([char[]]@('\', '/'))
    if ($at -lt 0 -or $trimmed -match '^[\\/]{2}[^\\/]+[\\/][^\\/]+$') {
        return $null
    }
    $parent = $trimmed.Substring(0, $at)
    if ($parent -eq '' -or $parent -match '^[A-Za-z]:$') {
        # The root itself, with its separator.
        $parent = $trimmed.Substring(0, $at + 1)
    }
    $parent
}

function Get-TrustedSid {
    @($sidSystem, $sidAdministrators, $sidTrustedInstaller, (Get-CurrentSid))
}

function Test-WorkFolder([String]$Path) {
    $trusted = Get-TrustedSid
    Test-Tree 'work folder' $Path $trusted
    # The folder above: an account that could delete or rename the work
    # folder could put another in its place before the next run (the POSIX
    # script checks its ".." likewise).
    $parent = Get-ParentPath $Path
    if ($null -ne $parent) {
        $fault = Get-DescriptorFault (Get-PathDescriptor $parent) $trusted $replaceMask -Itself
        if ($null -ne $fault) {
            Stop-Run "refusing the work folder ${Path}: the folder above it, ${parent}: $fault"
        }
    }
}

function Test-ToolFolders([String[]]$Paths) {
    # corvan runs what it finds first on PATH with this account's rights: a
    # tool folder is judged as the work folder is. One that is missing is
    # refused too: whoever may make it (at C:\, every user) would choose
    # the tools.
    $trusted = Get-TrustedSid
    foreach ($path in $Paths) {
        if (-not (Test-FullPath $path)) {
            Stop-Run "the tool folder must be an absolute path: $path"
        }
        if (-not [System.IO.Directory]::Exists($path)) {
            Stop-Run "refusing the tool folder ${path}: it is not a folder"
        }
        Test-Tree 'tool folder' $path $trusted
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
    Test-ToolFolders $ToolDirs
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
