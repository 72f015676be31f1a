# Runs corvan on a Windows server: the counterpart of run_corvan.sh, run by
# tasks/windows.yml through ansible.windows.win_powershell, which passes the
# parameters below by name.
#   -Stage folder   makes the work folder, or checks the one found (before
#                   win_copy puts the package into it)
#   -Stage run      checks the folder again, runs corvan there and prints its
#                   exit status, then the report and the log in base64 (see
#                   parse_run in corvan_fleet.py)
# The run stage is started as an asynchronous job (async and poll on the
# task): Ansible runs such a job in a process of its own on the server that
# outlives the WinRM connection and the task's timeouts
# (https://docs.ansible.com/ansible/latest/playbook_guide/playbooks_async.html),
# so a dropped connection does not end corvan in the middle of a burn.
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

# Who may control the work folder: the local system, the local
# Administrators group and the account this runs as (the WinRM user, or the
# become user). corvan runs with that account's rights and burns what it
# finds in the folder, so anybody else able to write there could swap corvan
# or an image between the copy and the burn.
$system = New-Object System.Security.Principal.SecurityIdentifier('S-1-5-18')
$administrators = New-Object System.Security.Principal.SecurityIdentifier('S-1-5-32-544')
$me = [System.Security.Principal.WindowsIdentity]::GetCurrent().User
# CREATOR OWNER stands for whoever creates a file in the folder, which only
# those above may do.
$creatorOwner = 'S-1-3-0'
$trusted = @($system.Value, $administrators.Value, $me.Value)

$writeRights = [System.Security.AccessControl.FileSystemRights]'Write, Delete, DeleteSubdirectoriesAndFiles, ChangePermissions, TakeOwnership'

function Stop-Run([String]$Message) {
    # Read by the controller as a run that did not get as far as corvan.
    throw "corvan-fleet: $Message"
}

function New-WorkFolder([String]$Path) {
    # Protected from inheritance: only SYSTEM and Administrators, full
    # control, for the folder and everything in it.
    $acl = New-Object System.Security.AccessControl.DirectorySecurity
    $acl.SetAccessRuleProtection($true, $false)
    $inherit = [System.Security.AccessControl.InheritanceFlags]'ContainerInherit, ObjectInherit'
    foreach ($sid in @($system, $administrators)) {
        $rule = New-Object System.Security.AccessControl.FileSystemAccessRule(
            $sid, 'FullControl', $inherit, 'None', 'Allow')
        $acl.AddAccessRule($rule)
    }
    # Created with the ACL in place, never open for a moment.
    [void][System.IO.Directory]::CreateDirectory($Path, $acl)
}

function Test-WorkFolder([String]$Path) {
    $item = Get-Item -LiteralPath $Path -Force
    if (-not $item.PSIsContainer) {
        Stop-Run "refusing the work folder ${Path}: it is not a folder"
    }
    if ($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) {
        Stop-Run "refusing the work folder ${Path}: it is a link"
    }
    $acl = Get-Acl -LiteralPath $Path
    $owner = $acl.GetOwner([System.Security.Principal.SecurityIdentifier]).Value
    if ($trusted -notcontains $owner) {
        Stop-Run "refusing the work folder ${Path}: it is owned by $owner"
    }
    foreach ($rule in $acl.GetAccessRules($true, $true, [System.Security.Principal.SecurityIdentifier])) {
        if ($rule.AccessControlType -ne 'Allow' -or ($rule.FileSystemRights -band $writeRights) -eq 0) {
            continue
        }
        # A folder made by an earlier version of the role, or by hand under
        # C:\, inherits write access for Authenticated Users and is refused.
        if ($trusted -notcontains $rule.IdentityReference.Value -and $rule.IdentityReference.Value -ne $creatorOwner) {
            Stop-Run "refusing the work folder ${Path}: $($rule.IdentityReference.Value) may write to it"
        }
    }
}

if (-not [System.IO.Path]::IsPathRooted($WorkDir)) {
    Stop-Run "the work folder must be an absolute path: $WorkDir"
}
if ($Stage -eq 'folder') {
    if (-not (Test-Path -LiteralPath $WorkDir)) {
        New-WorkFolder $WorkDir
    }
    Test-WorkFolder $WorkDir
    return
}

Test-WorkFolder $WorkDir
Set-Location -LiteralPath $WorkDir
# A run that writes no report must not pass off the last run's.
Remove-Item -LiteralPath (Join-Path $WorkDir 'report.xml') -Force -ErrorAction SilentlyContinue
# The tool folders go before the server's own PATH, which only the server knows.
if ($ToolDirs.Count -gt 0) {
    $env:PATH = ($ToolDirs -join ';') + ';' + $env:PATH
}
$ran = $false
try {
    & (Join-Path $WorkDir $Program) @Arguments *> (Join-Path $WorkDir 'corvan.console')
    $status = $LASTEXITCODE
    "corvan-fleet: status $status"
    # 4: another run holds the lock, and the log there is the other run's.
    $ran = $status -ne 4
} catch {
    "corvan-fleet: status none"
}
$report = Join-Path $WorkDir 'report.xml'
if (Test-Path -LiteralPath $report -PathType Leaf) {
    # corvan writes at most 50 devices; the controller refuses more than 1 MiB.
    if ((Get-Item -LiteralPath $report).Length -le 1048576) {
        'corvan-fleet: report'
        [Convert]::ToBase64String([IO.File]::ReadAllBytes($report))
    } else {
        'corvan-fleet: report-too-large'
    }
}
if ($ran -and (Test-Path -LiteralPath $Log -PathType Leaf)) {
    'corvan-fleet: log'
    [Convert]::ToBase64String([IO.File]::ReadAllBytes($Log))
}
'corvan-fleet: end'
# The controller decides what changed from the exit status.
$Ansible.Changed = $false
