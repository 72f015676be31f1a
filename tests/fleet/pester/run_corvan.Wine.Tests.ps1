# fleet/roles/corvan/files/run_corvan.ps1's run stage with corvan.exe under
# wine and the Windows build's simulated tools, its output judged by the
# controller's own command (corvan_fleet.py judge, as the role calls it):
# the program a Windows server runs, whose log ends its lines in CR LF.
# Run by tests/fleet/run-wine.sh, which gives the environment:
#   FLEET_WIN_BUILD    the Windows build (corvan.exe, vendor_sim\*.exe,
#                      tests\corvan_squatter.exe)
#   FLEET_WINE_DRIVE   the Linux folder that is drive C of WINEPREFIX
#   FLEET_PYTHON       the controller's Python
#   FLEET_CONTROLLER   corvan_fleet.py, when not the one of this tree
# Only the Windows-only calls (the account, the descriptors, corvan's named
# objects) are replaced; Linux runs the script as it is.

BeforeDiscovery {
    . "$PSScriptRoot/fixtures.ps1"
}

BeforeAll {
    Set-StrictMode -Version 2.0
    . "$PSScriptRoot/fixtures.ps1"
    Import-Module "$PSScriptRoot/Sddl.psm1" -Force
    $script:Repo = (Resolve-Path "$PSScriptRoot/../../..").Path
    $script:RunCorvan = "$Repo/fleet/roles/corvan/files/run_corvan.ps1"
    $script:Controller = if ($env:FLEET_CONTROLLER) { $env:FLEET_CONTROLLER } else { "$Repo/fleet/roles/corvan/files/corvan_fleet.py" }
    $script:Python = if ($env:FLEET_PYTHON) { $env:FLEET_PYTHON } else { '/usr/bin/python3' }
    . (Get-ScriptDefinition $RunCorvan)
    $script:WinBuild = $env:FLEET_WIN_BUILD
    $script:Drive = $env:FLEET_WINE_DRIVE
    foreach ($needed in 'WinBuild', 'Drive') {
        if (-not (Get-Variable $needed -ValueOnly)) { throw "run by tests/fleet/run-wine.sh: FLEET_WIN_BUILD and FLEET_WINE_DRIVE are missing" }
    }

    $catalogue = Get-Content -Raw "$Repo/source_code/firmware/catalogue.cpp"
    $script:Image = [regex]::Match($catalogue, '"(fw-[^"]*\.bin)"').Groups[1].Value
    $script:Psid = [regex]::Match($catalogue, '"(ZK_\d{10})"').Groups[1].Value

    # corvan.exe, the tools and the squatter on drive C, where a server has
    # them; a corvan.exe whose import of ADVAPI32.dll names a library that
    # is nowhere, which the loader refuses to start (on Windows with
    # STATUS_DLL_NOT_FOUND, -1073741515; wine ends with its low byte, 53).
    $bin = Join-Path $Drive 'fleet-bin'
    $tools = Join-Path $Drive 'fleet-tools'
    foreach ($folder in $bin, $tools) {
        if (Test-Path -LiteralPath $folder) { Remove-Item -Recurse -Force -LiteralPath $folder }
        [void](New-Item -ItemType Directory -Path $folder)
    }
    Copy-Item "$WinBuild/corvan.exe", "$WinBuild/tests/corvan_squatter.exe" $bin
    Copy-Item "$WinBuild/vendor_sim/mst.exe", "$WinBuild/vendor_sim/ravuvido.exe" $tools
    $exe = [System.IO.File]::ReadAllBytes("$WinBuild/corvan.exe")
    $text = [Text.Encoding]::GetEncoding(28591).GetString($exe)
    $at = $text.IndexOf('ADVAPI32.dll')
    if ($at -lt 0) { throw 'corvan.exe imports no ADVAPI32.dll to break' }
    [Text.Encoding]::ASCII.GetBytes('ADVAPI99.dll').CopyTo($exe, $at)
    [System.IO.File]::WriteAllBytes((Join-Path $bin 'broken.exe'), $exe)
    $script:Tools = $tools

    function New-Server([String]$Name, [String[]]$Sim, [String]$Exe = 'corvan.exe', [switch]$Squatted) {
        # A work folder on drive C as win_copy leaves it: the program, an
        # image and the simulated server (server.sim) the tools read there.
        # The program is a launcher that starts the Windows program under
        # wine, with the tool folders the script put first on PATH as
        # wine's PATH (WINEPATH), in their C: form; the squatter first when
        # another's object is to hold corvan's run lock.
        $dir = Join-Path $Drive "fleet-$Name"
        if (Test-Path -LiteralPath $dir) { Remove-Item -Recurse -Force -LiteralPath $dir }
        [void](New-Item -ItemType Directory -Path $dir)
        [System.IO.File]::WriteAllText((Join-Path $dir $Image), "psid=$Psid`nfw=$New`ndevid=4099`n")
        [System.IO.File]::WriteAllText((Join-Path $dir 'server.sim'), (($Sim | ForEach-Object { $_ -f $Psid }) -join "`n") + "`n")
        $squatter = if ($Squatted) { "'C:\fleet-bin\corvan_squatter.exe' mutex" } else { '' }
        $launcher = @(
            '#!/bin/sh'
            'found='
            'IFS=:'
            'for folder in $PATH; do'
            "    case `$folder in '$Drive'/*) found=`${found:+`$found;}C:`$(printf %s `"`${folder#'$Drive'}`" | tr / '\\') ;; esac"
            'done'
            'unset IFS'
            "WINEPATH=`$found exec wine $squatter 'C:\fleet-bin\$Exe' `"`$@`""
        ) -join "`n"
        [System.IO.File]::WriteAllText((Join-Path $dir 'corvan.exe'), "$launcher`n")
        chmod 755 (Join-Path $dir 'corvan.exe')
        # What corvan.exe leaves at drive C's root is each case's own.
        Get-ChildItem -LiteralPath $Drive -File | Where-Object { $_.Name -like 'ravuvido.log*' -or $_.Name -eq 'nicdiscovery.xml' } |
            Remove-Item -Force
        $dir
    }

    function Invoke-RunStage([String]$Dir) {
        $objects = @(& $RunCorvan -Stage run -WorkDir $Dir -ToolDirs $Tools -Program corvan.exe `
                -Log (Join-Path $Drive 'ravuvido.log') -Arguments @('-s', '-d', 'report.xml') 2>&1)
        $objects | ForEach-Object { $_ | Should -BeOfType [String] }
        ($objects | ForEach-Object { [String]$_ }) -join "`n"
    }

    function Get-Sections([String]$Text) {
        # This run's block, the last: its status and the files sent.
        $status = $null
        $files = @{}
        $name = $null
        foreach ($line in $Text -split "`n") {
            if ($line -match '^corvan-fleet: (status|fault) (.*)$') {
                if ($Matches[1] -eq 'status') { $status = $Matches[2] }
                $name = $null
            } elseif ($line -match '^corvan-fleet: (report|log)$') {
                $name = $Matches[1]
            } elseif ($line -match '^corvan-fleet: ') {
                $name = $null
            } elseif ($null -ne $name) {
                $files[$name] = [Convert]::FromBase64String($line)
            }
        }
        [PSCustomObject]@{ Status = $status; Files = $files; Log = $(if ($files.ContainsKey('log')) { [Text.Encoding]::UTF8.GetString($files['log']) } else { $null }) }
    }

    function Get-Outcome([String]$Text) {
        # The controller's judgement of the printed output, as the role
        # asks for it.
        $results = Join-Path $TestDrive 'results'
        $runs = @{ server = @{ rc = 0; stdout = $Text; stderr = '' } } | ConvertTo-Json -Compress
        $verdicts = [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes($runs)) | & $Python $Controller judge $results upgrade
        $LASTEXITCODE | Should -Be 0
        [void]($verdicts | ConvertFrom-Json)
        Get-Content -Raw (Join-Path $results 'server/outcome.json') | ConvertFrom-Json
    }

    # A record of corvan's, as an earlier run would have logged it: a burn
    # that succeeded.
    $script:EarlierLog = "DEBUG LOG:  [Mon Dec 14 10:55:19 2026] Burn of mt4099_pci_cr0 with $Image`: flash tool status 0`r`n"
}

Describe 'The run stage with corvan.exe under wine' {
    BeforeAll {
        Mock Get-CurrentSid { $Me }
        Mock Get-PathDescriptor { ConvertTo-Descriptor $Private }
        Mock Test-CorvanRunning { $false }
    }

    It '<name>: status <status>' -ForEach @(
        @{ Name = 'a successful flash, an earlier log at the log''s path'; Sim = @("adapter mt4099_pci_cr0 psid={0} fw=$Old devid=4099"); Earlier = $true
           Status = '2'; Log = 'Burn of mt4099_pci_cr0 with *: flash tool status 0'; Changed = $true; Failed = $false; Outcomes = @('flashed') }
        @{ Name = 'a failed flash'; Sim = @("adapter mt4099_pci_cr0 psid={0} fw=$Old devid=4099", 'fault burn-fail mt4099_pci_cr0 7')
           Status = '3'; Log = 'Burn of mt4099_pci_cr0 with *: flash tool status 7'; Changed = $false; Failed = $true; Outcomes = @('flash-failed') }
        @{ Name = 'a query past its time limit'; Sim = @("adapter mt4099_pci_cr0 psid={0} fw=$Old devid=4099", 'fault sleep query:mt4099_pci_cr0 forever')
           QueryLimit = '2'; Status = '*'; Log = '* did not end within 2 s and was stopped'; Changed = $false; Failed = $true; Outcomes = $null }
        @{ Name = 'another''s object holding the run lock, an earlier log at the log''s path'; Sim = @("adapter mt4099_pci_cr0 psid={0} fw=$Old devid=4099")
           Squatted = $true; Earlier = $true; Status = '4'; Log = $null; Changed = $false; Failed = $true; Outcomes = @() }
        @{ Name = 'a corvan.exe the loader cannot start, an earlier log at the log''s path'; Sim = @("adapter mt4099_pci_cr0 psid={0} fw=$Old devid=4099")
           Exe = 'broken.exe'; Earlier = $true; Status = '53'; Log = $null; Changed = $false; Failed = $true; Outcomes = @() }
    ) {
        $exe = if ($_['Exe']) { $_['Exe'] } else { 'corvan.exe' }
        $dir = New-Server ($Name -replace '\W', '-') $Sim $exe -Squatted:($_['Squatted'] -eq $true)
        $logPath = Join-Path $Drive 'ravuvido.log'
        if ($_['Earlier']) {
            [System.IO.File]::WriteAllText($logPath, $EarlierLog)
        }
        $env:CORVAN_QUERY_TIMEOUT = $_['QueryLimit']
        try {
            $text = Invoke-RunStage $dir
        } finally {
            Remove-Item Env:CORVAN_QUERY_TIMEOUT -ErrorAction Ignore
        }
        $sent = Get-Sections $text
        $sent.Status | Should -BeLike $Status -Because $text
        if ($null -eq $Log) {
            $sent.Files.Keys | Should -Not -Contain 'log'
        } else {
            # corvan.exe's own log, lines ended in CR LF, this run's alone.
            $sent.Log | Should -Match "\r\n" -Because $text
            $sent.Log | Should -Not -BeLike "*$EarlierLog*"
            @($sent.Log -split "`r`n" | Where-Object { $_ -like "* $Log" }).Count | Should -BeGreaterThan 0 -Because $sent.Log
        }
        if ($_['Earlier'] -and $null -ne $Log) {
            # Moved aside by corvan.exe, where it keeps the last runs' logs.
            [System.IO.File]::ReadAllText("$logPath.1") | Should -Be $EarlierLog
        }
        $outcome = Get-Outcome $text
        $outcome.changed | Should -Be $Changed
        $outcome.reboot_required | Should -Be $Changed
        $outcome.failed | Should -Be $Failed
        if ($null -ne $Outcomes) {
            @($outcome.adapters | ForEach-Object { $_.outcome } | Where-Object { $_ -ne 'error' }) | Should -Be $Outcomes
        }
        if ($null -eq $Log) {
            @($outcome.burns).Count | Should -Be 0
        }
    }
}
