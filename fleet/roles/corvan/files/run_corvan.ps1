# Runs corvan on a Windows server: the counterpart of run_corvan.sh, run by
# tasks/windows.yml through ansible.windows.win_powershell, which passes the
# parameters below by name.
#   -Stage folder   makes the work folder, or checks the one found (before
#                   win_copy puts the package into it)
#   -Stage run      checks the folder, the tool folders and what is in them
#                   again, sends what earlier runs left that the controller
#                   has not recorded, runs corvan there and prints its block:
#                   its run id, exit status, report and this run's part of
#                   the log in base64 (the protocol of
#                   corvan_controller/protocol.py)
# The run stage is started as an asynchronous job (async and poll on the
# task): Ansible runs such a job in a process of its own on the server that
# outlives the WinRM connection and the task's timeouts
# (https://docs.ansible.com/ansible/latest/playbook_guide/playbooks_async.html),
# so a dropped connection does not end corvan in the middle of a burn. What
# a run printed is kept in the work folder (.corvan-fleet\kept\ID) until a
# later run stage is told (-Recorded) that the controller has recorded it,
# so results lost with a connection are sent again by the next rollout.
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

    [String[]]$Arguments = @(),

    # The run ids the controller has recorded for this server: what they
    # left here is dropped.
    [String[]]$Recorded = @(),

    # Seconds corvan may run before this script ends it; 0: no limit of its
    # own (the asynchronous job's still holds).
    [int]$TimeLimit = 0
)

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 2.0

# The protocol with the controller, whose one home is
# corvan_controller/protocol.py (the tests compare these with it): the
# largest report and log sent (a larger one is named, not sent), and the
# statuses that mean corvan did not run (4: another run holds its lock), so
# the log there is not this run's.
$maxReportBytes = 1048576
$maxLogBytes = 4194304
$notRunStatuses = @(4, 126, 127)
$runIdPattern = '^[0-9A-Za-z][0-9A-Za-z-]{0,63}$'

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

function Test-CorvanRunning {
    # Whether a corvan run, or a burn it started, goes on: corvan.exe holds
    # the named event "Global\corvan-firmware-burn" open while its run lock
    # is held and each burn holds it to its end (platform/run_lock.h). An
    # event that this account may not open exists all the same.
    $event = $null
    try {
        if ([System.Threading.EventWaitHandle]::TryOpenExisting('Global\corvan-firmware-burn', [ref]$event)) {
            $event.Dispose()
            return $true
        }
    } catch [System.UnauthorizedAccessException] {
        return $true
    }
    $false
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
# GENERIC_ALL. Permission to delete a file is granted "if you have DELETE
# access on the file, or if you have FILE_DELETE_CHILD access on the
# containing directory"
# (https://devblogs.microsoft.com/oldnewthing/20150428-00/?p=44994);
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

function Test-WorkFolder([String]$Path, [switch]$FolderOnly) {
    # -FolderOnly: the folder and the one above it, not what is in it.
    $trusted = Get-TrustedSid
    [void](Test-Entry 'work folder' $Path $Path '' $trusted -MustBeFolder)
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
    if (-not $FolderOnly) {
        Test-Tree 'work folder' $Path $trusted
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

function Start-Program([String]$Path, [String[]]$ArgumentList, [String]$Directory, [String[]]$PathFirst,
                       [String]$OutputFile, [String]$ErrorFile, [int]$Limit) {
    # Runs a program to its end, or for at most $Limit seconds (0: no limit)
    # and then ends it. Gives Status, its exit status or $null when it cannot
    # be started, and Ended, whether it had to be ended. Its standard output
    # and standard error go to files, copied there by the runtime, so that no
    # line of either reaches PowerShell's streams; its standard input is
    # closed at once, so that a question is answered by the end of input.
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
    $consoleEncoding = Disable-InputPreamble
    try {
        try {
            [void]$process.Start()
        } catch {
            # No such program, or not one this system can run.
            return New-Object PSObject -Property @{ Status = $null; Ended = $false }
        } finally {
            Restore-InputEncoding $consoleEncoding
        }
        # The pipe itself, not its writer: closing the writer would first
        # write its encoding's preamble (see Disable-InputPreamble).
        $process.StandardInput.BaseStream.Close()
        # Both pipes are drained side by side: a program blocked on one full
        # pipe while the other is read would never end (see the remarks of
        # https://learn.microsoft.com/dotnet/api/system.diagnostics.processstartinfo.redirectstandarderror).
        $copies = [System.Threading.Tasks.Task[]]@(
            $process.StandardOutput.BaseStream.CopyToAsync($output),
            $process.StandardError.BaseStream.CopyToAsync($errors))
        $ended = $false
        $milliseconds = [int][Math]::Min([long]$Limit * 1000, [int]::MaxValue)
        if ($Limit -gt 0 -and -not $process.WaitForExit($milliseconds)) {
            # Process.Kill() "immediately stops the associated process",
            # corvan alone: only Kill(Boolean), which .NET Framework lacks,
            # stops "its child/descendent processes"
            # (https://learn.microsoft.com/dotnet/api/system.diagnostics.process.kill).
            # corvan.exe ends its tools with itself and leaves a burn to
            # its end (docs/unattended-runs.md).
            try {
                $process.Kill()
            } catch [System.InvalidOperationException] {
                # It ended in the meantime.
            }
            $ended = $true
        }
        $process.WaitForExit()
        # A program of its own that corvan left running could keep a pipe
        # open; its output after corvan's end is not waited for past a minute.
        try {
            [void][System.Threading.Tasks.Task]::WaitAll($copies, 60000)
        } catch {
            # What corvan printed is kept for a person to read; a copy that
            # failed does not change what the run did.
        }
        New-Object PSObject -Property @{ Status = $process.ExitCode; Ended = $ended }
    } finally {
        $process.Dispose()
        $output.Dispose()
        $errors.Dispose()
    }
}

function Disable-InputPreamble {
    # .NET Framework makes the writer of a child's standard input from
    # Console.InputEncoding when the process starts and flushes it at once,
    # which writes that encoding's preamble into the pipe: under the UTF-8
    # code page a byte order mark that corvan would read as a typed answer.
    # For the start, the same code page without a preamble; gives what to
    # put back, or $null.
    try {
        $encoding = [Console]::InputEncoding
        if ($encoding.GetPreamble().Length -eq 0) {
            return $null
        }
        if ($encoding.CodePage -ne 65001) {
            return $null
        }
        [Console]::InputEncoding = New-Object System.Text.UTF8Encoding($false)
        return $encoding
    } catch {
        # No console to set (its code page then has no preamble either).
        return $null
    }
}

function Restore-InputEncoding($Encoding) {
    if ($null -ne $Encoding) {
        try {
            [Console]::InputEncoding = $Encoding
        } catch {
            # Only this script's own console.
        }
    }
}

# --- what a run leaves -----------------------------------------------------------

function Join-Under([String]$Folder, [String]$Name) {
    # Not Path.Combine, which .NET Framework lets throw on a character it
    # does not take in a path ("<>| and the control characters).
    $Folder.TrimEnd('\', '/') + [System.IO.Path]::DirectorySeparatorChar + $Name
}

function Get-OneLine([String]$Text) {
    # A reason as one line of the protocol.
    ($Text -replace '[\x00-\x1f\x7f]+', ' ').Trim()
}

function Read-Capped([System.IO.Stream]$Stream, [long]$Offset, [long]$Limit) {
    # Up to $Limit + 1 bytes from $Offset: one more than the limit says the
    # file is too large, without reading the rest.
    [void]$Stream.Seek($Offset, 'Begin')
    $bytes = New-Object byte[] ([Math]::Max(0, [Math]::Min($Stream.Length - $Offset, $Limit + 1)))
    $read = 0
    while ($read -lt $bytes.Length) {
        $got = $Stream.Read($bytes, $read, $bytes.Length - $read)
        if ($got -le 0) {
            break
        }
        $read += $got
    }
    if ($read -lt $bytes.Length) {
        $whole = New-Object byte[] $read
        [Array]::Copy($bytes, $whole, $read)
        $bytes = $whole
    }
    , $bytes
}

function Open-Shared([String]$Path) {
    # For reading while corvan or anybody else may still write, move or
    # delete it.
    New-Object System.IO.FileStream($Path, 'Open', 'Read', ([System.IO.FileShare]'ReadWrite, Delete'))
}

function Get-HeadDigest([System.IO.Stream]$Stream, [long]$Length) {
    # The first bytes of a log, up to 64 KiB of its first $Length: a log
    # corvan made anew after moving the last one aside starts with this
    # run's own records, never with the last run's.
    $head = Read-Capped $Stream 0 ([Math]::Min($Length, 65536) - 1)
    $sha = [System.Security.Cryptography.SHA256]::Create()
    try {
        [BitConverter]::ToString($sha.ComputeHash($head)).Replace('-', '')
    } finally {
        $sha.Dispose()
    }
}

function Get-LogMark([String]$Path) {
    # Where this run's part of the log will begin: "LENGTH DIGEST" of the
    # log at its path before corvan starts, or "none".
    if (-not [System.IO.File]::Exists($Path)) {
        return 'none'
    }
    $stream = Open-Shared $Path
    try {
        "$($stream.Length) $(Get-HeadDigest $stream $stream.Length)"
    } finally {
        $stream.Dispose()
    }
}

function Read-LogPart([String]$Path, [String]$Mark) {
    # This run's part of the log, at most $maxLogBytes + 1 bytes of it, or
    # $null when the run wrote none. The log at its path is the one marked
    # when it is at least as long and starts the same: corvan appended to it
    # (it could not move it aside) or never opened it, and this run's part
    # is what lies past the mark. Otherwise corvan moved the marked one
    # aside and the whole file is this run's.
    if (-not [System.IO.File]::Exists($Path)) {
        return $null
    }
    $stream = Open-Shared $Path
    try {
        $offset = 0
        if ($Mark -match '^(\d+) ([0-9A-F]{64})$') {
            $length = [long]$Matches[1]
            if ($stream.Length -ge $length -and (Get-HeadDigest $stream $length) -eq $Matches[2]) {
                $offset = $length
            }
        }
        if ($stream.Length -le $offset) {
            return $null
        }
        , (Read-Capped $stream $offset $maxLogBytes)
    } finally {
        $stream.Dispose()
    }
}

function Write-Section([String]$Name, $Bytes, [long]$Limit) {
    # "corvan-fleet: NAME" and the bytes in base64, or NAME-too-large over
    # $Limit; nothing for no bytes at all.
    if ($null -eq $Bytes) {
        return
    }
    if ($Bytes.Length -gt $Limit) {
        "corvan-fleet: $Name-too-large"
        return
    }
    "corvan-fleet: $Name"
    [Convert]::ToBase64String($Bytes)
}

function Read-KeptFile([String]$Path, [long]$Limit) {
    # A file of a kept run, read in one opening; $null when there is none.
    if (-not [System.IO.File]::Exists($Path)) {
        return $null
    }
    $stream = Open-Shared $Path
    try {
        , (Read-Capped $stream 0 $Limit)
    } finally {
        $stream.Dispose()
    }
}

function Test-Ran($Status) {
    # corvan ran, so the log holds this run's records.
    $null -ne $Status -and $Status -ne 'none' -and $notRunStatuses -notcontains [int]$Status
}

function Write-KeptRun([String]$Folder, [String]$Id, [String]$LogPath) {
    # The block of a run kept in $Folder: "run ID", its status (or "cut"
    # when it left none: its job died), report, log, "end". A failure to
    # read is told as a fault of the block.
    "corvan-fleet: run $Id"
    $statusFile = Join-Under $Folder 'status'
    $status = $null
    if ([System.IO.File]::Exists($statusFile)) {
        $status = [System.IO.File]::ReadAllText($statusFile).Trim()
        "corvan-fleet: status $status"
    } else {
        'corvan-fleet: cut'
    }
    try {
        Write-Section 'report' (Read-KeptFile (Join-Under $Folder 'report.xml') $maxReportBytes) $maxReportBytes
        if ($null -eq $status) {
            # What the cut run wrote, as far as the log at its path tells.
            $markFile = Join-Under $Folder 'mark'
            if ([System.IO.File]::Exists($markFile)) {
                Write-Section 'log' (Read-LogPart $LogPath ([System.IO.File]::ReadAllText($markFile).Trim())) $maxLogBytes
            }
        } elseif (Test-Ran $status) {
            Write-Section 'log' (Read-KeptFile (Join-Under $Folder 'log') $maxLogBytes) $maxLogBytes
        }
    } catch {
        "corvan-fleet: fault $(Get-OneLine $_.Exception.Message)"
    }
    'corvan-fleet: end'
}

function New-RunId {
    # Seconds since 1970 and 32 random bits: unique, and sorted by start.
    $seconds = [long]([DateTime]::UtcNow - (New-Object DateTime(1970, 1, 1, 0, 0, 0, [DateTimeKind]::Utc))).TotalSeconds
    $random = New-Object byte[] 4
    $generator = New-Object System.Security.Cryptography.RNGCryptoServiceProvider
    try {
        $generator.GetBytes($random)
    } finally {
        $generator.Dispose()
    }
    '{0}-{1}' -f $seconds, ([BitConverter]::ToString($random).Replace('-', '').ToLowerInvariant())
}

function Invoke-RunStage {
    # Everything the controller gets from this server, as lines; nothing is
    # thrown (a failed task's output would be lost): what could not be done
    # is "error REASON", what failed after corvan's status "fault REASON".
    # The folder and its .corvan-fleet first, where the lock is; what is in
    # them only under the lock, while no other rollout's run changes it.
    $state = Join-Under $WorkDir '.corvan-fleet'
    $keptRoot = Join-Under $state 'kept'
    try {
        Test-WorkFolder $WorkDir -FolderOnly
        if ([System.IO.File]::Exists($state) -or [System.IO.Directory]::Exists($state)) {
            [void](Test-Entry 'work folder' $WorkDir $state '.corvan-fleet' (Get-TrustedSid) -MustBeFolder)
        }
        [void][System.IO.Directory]::CreateDirectory($keptRoot)
    } catch {
        "corvan-fleet: error $(Get-OneLine ($_.Exception.Message -replace '^corvan-fleet: ', ''))"
        return
    }
    # One rollout at a time: the second finds the lock held and touches
    # nothing. Held until the stage ends, corvan's run included.
    try {
        $lock = New-Object System.IO.FileStream((Join-Under $state 'lock'), 'OpenOrCreate', 'ReadWrite', 'None')
    } catch [System.IO.IOException] {
        'corvan-fleet: busy'
        return
    } catch {
        "corvan-fleet: error cannot use ${state}: $(Get-OneLine $_.Exception.Message)"
        return
    }
    try {
        try {
            Test-WorkFolder $WorkDir
            Test-ToolFolders $ToolDirs
        } catch {
            "corvan-fleet: error $(Get-OneLine ($_.Exception.Message -replace '^corvan-fleet: ', ''))"
            return
        }
        Invoke-Locked $keptRoot
    } finally {
        $lock.Dispose()
    }
}

function Invoke-Locked([String]$KeptRoot) {
    # corvan names its log by an absolute path on Windows and by a file name
    # in its working folder elsewhere.
    $logPath = if (Test-FullPath $Log) { $Log } else { Join-Under $WorkDir $Log }
    foreach ($id in $Recorded) {
        if ($id -cmatch $runIdPattern) {
            $done = Join-Under $KeptRoot $id
            if ([System.IO.Directory]::Exists($done)) {
                try {
                    [System.IO.Directory]::Delete($done, $true)
                } catch {
                    # Sent again next time; the controller records it once.
                }
            }
        }
    }
    # Only the names this script gives.
    $kept = @([System.IO.Directory]::GetDirectories($KeptRoot) | Sort-Object |
        Where-Object { $_.Substring($KeptRoot.Length + 1) -cmatch $runIdPattern })
    # A run started by hand, or one whose job died while its corvan or burn
    # goes on: nothing is touched while it runs.
    if (Test-CorvanRunning) {
        foreach ($folder in $kept) {
            if ([System.IO.File]::Exists((Join-Under $folder 'status'))) {
                Write-KeptRun $folder $folder.Substring($KeptRoot.Length + 1) $logPath
            }
        }
        'corvan-fleet: busy'
        return
    }
    foreach ($folder in $kept) {
        Write-KeptRun $folder $folder.Substring($KeptRoot.Length + 1) $logPath
    }

    # A run that writes no report must not pass off the last run's.
    $report = Join-Under $WorkDir 'report.xml'
    $id = New-RunId
    $folder = Join-Under $KeptRoot $id
    try {
        if ([System.IO.File]::Exists($report)) {
            [System.IO.File]::Delete($report)
        }
    } catch {
        "corvan-fleet: error cannot remove the last run's report: $(Get-OneLine $_.Exception.Message)"
        return
    }
    try {
        [void][System.IO.Directory]::CreateDirectory($folder)
        [System.IO.File]::WriteAllText((Join-Under $folder 'mark'), (Get-LogMark $logPath))
    } catch {
        "corvan-fleet: error cannot keep the run in ${folder}: $(Get-OneLine $_.Exception.Message)"
        return
    }
    $run = Start-Program (Join-Under $WorkDir $Program) $Arguments $WorkDir $ToolDirs `
        (Join-Under $WorkDir 'corvan.console') (Join-Under $WorkDir 'corvan.errors') $TimeLimit
    $status = if ($null -eq $run.Status) { 'none' } else { [String]$run.Status }
    "corvan-fleet: run $id"
    "corvan-fleet: status $status"

    # From here on every line printed stands: a failure is told, not thrown.
    $faults = New-Object System.Collections.ArrayList
    if ($run.Ended) {
        [void]$faults.Add("corvan did not end within $TimeLimit s and was ended")
    }
    $reportBytes = $null
    $logBytes = $null
    try {
        if ([System.IO.File]::Exists($report)) {
            $keptReport = Join-Under $folder 'report.xml'
            [System.IO.File]::Move($report, $keptReport)
            $reportBytes = Read-KeptFile $keptReport $maxReportBytes
        }
    } catch {
        [void]$faults.Add("the report could not be read: $($_.Exception.Message)")
    }
    if (Test-Ran $status) {
        try {
            $logBytes = Read-LogPart $logPath ([System.IO.File]::ReadAllText((Join-Under $folder 'mark')).Trim())
            if ($null -ne $logBytes) {
                [System.IO.File]::WriteAllBytes((Join-Under $folder 'log'), $logBytes)
            }
        } catch {
            [void]$faults.Add("the log could not be read: $($_.Exception.Message)")
        }
    }
    try {
        # Last, and whole: a kept run without a status is one whose job died.
        $statusFile = Join-Under $folder 'status'
        [System.IO.File]::WriteAllText("$statusFile.tmp", $status)
        [System.IO.File]::Move("$statusFile.tmp", $statusFile)
    } catch {
        [void]$faults.Add("the run could not be kept for a later rollout: $($_.Exception.Message)")
    }
    Write-Section 'report' $reportBytes $maxReportBytes
    Write-Section 'log' $logBytes $maxLogBytes
    if ($faults.Count -gt 0) {
        "corvan-fleet: fault $(Get-OneLine ($faults -join '; '))"
    }
    'corvan-fleet: end'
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

function Test-ProgramName([String]$Name) {
    # A file name in the work folder: no folder, drive or stream in it, and
    # nothing Windows does not take in a name. Not Path.GetFileName, which
    # .NET Framework lets throw on such characters.
    $Name -ne '' -and $Name -ne '.' -and $Name -ne '..' -and $Name -notmatch '[\\/:*?"<>|\x00-\x1f]'
}

$refusal = if (-not (Test-FullPath $WorkDir)) {
    "the work folder must be an absolute path: $WorkDir"
} elseif (-not (Test-ProgramName $Program)) {
    "the program must be a file name in the work folder: $Program"
}
if ($null -ne $refusal) {
    if ($Stage -eq 'run') {
        "corvan-fleet: error $(Get-OneLine $refusal)"
        return
    }
    Stop-Run $refusal
}
if ($Stage -eq 'folder') {
    if (-not ([System.IO.File]::Exists($WorkDir) -or [System.IO.Directory]::Exists($WorkDir))) {
        New-PrivateFolder $WorkDir
    }
    Test-WorkFolder $WorkDir
} else {
    Invoke-RunStage
    # The controller decides what changed from the exit status. $Ansible is
    # there only when win_powershell runs the script (its options speak of
    # "the diff output set by $Ansible.Diff",
    # https://docs.ansible.com/ansible/latest/collections/ansible/windows/win_powershell_module.html).
    $module = Get-Variable -Name Ansible -ValueOnly -ErrorAction Ignore
    if ($null -ne $module) {
        $module.Changed = $false
    }
}
