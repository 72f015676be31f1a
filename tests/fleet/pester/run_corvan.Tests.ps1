# fleet/roles/corvan/files/run_corvan.ps1 under PowerShell 7 on Linux: the
# run stage with the native corvan and the simulated vendor tools (or small
# stand-ins), its output judged by the controller's own code; the judgement
# of security descriptors; the folder stage with the Windows-only calls
# replaced; and the script against what Windows PowerShell 5.1 lacks.
# Run by run.ps1 (FLEET_BUILD_DIR names corvan's build folder).

BeforeDiscovery {
    . "$PSScriptRoot/fixtures.ps1"
}

BeforeAll {
    Set-StrictMode -Version 2.0
    . "$PSScriptRoot/fixtures.ps1"
    Import-Module "$PSScriptRoot/Sddl.psm1" -Force
    $script:Repo = (Resolve-Path "$PSScriptRoot/../../..").Path
    $script:RunCorvan = "$Repo/fleet/roles/corvan/files/run_corvan.ps1"
    $script:Build = $env:FLEET_BUILD_DIR
    $script:Judge = "$PSScriptRoot/judge_run.py"
    $script:Python = if ($env:FLEET_PYTHON) { $env:FLEET_PYTHON } else { '/usr/bin/python3' }

    $tokens = $null
    $errors = $null
    $ast = [System.Management.Automation.Language.Parser]::ParseFile($RunCorvan, [ref]$tokens, [ref]$errors)
    . (Get-ScriptDefinition $RunCorvan)

    # Firmware images as the fleet tests make them: the catalogue's first
    # file name with its PSID, at a newer version.
    $catalogue = Get-Content -Raw "$Repo/source_code/firmware/catalogue.cpp"
    $script:Image = [regex]::Match($catalogue, '"(fw-[^"]*\.bin)"').Groups[1].Value
    $script:Psid = [regex]::Match($catalogue, '"(ZK_\d{10})"').Groups[1].Value

    function New-Server([String]$Name, [String[]]$Sim, [switch]$NoCorvan) {
        # A work folder as win_copy leaves it: corvan, an image, and the
        # simulated server (server.sim) the tools read there.
        $dir = Join-Path $TestDrive $Name
        [void](New-Item -ItemType Directory -Path $dir)
        if (-not $NoCorvan) {
            Copy-Item "$Build/corvan" $dir
        }
        [System.IO.File]::WriteAllText((Join-Path $dir $Image), "psid=$Psid`nfw=$New`ndevid=4099`n")
        if ($Sim) {
            [System.IO.File]::WriteAllText((Join-Path $dir 'server.sim'), ($Sim -join "`n") + "`n")
        }
        $dir
    }

    function Set-FakeCorvan([String]$Dir, [String]$Body, [String]$Name = 'corvan') {
        # A stand-in for corvan: a shell script.
        $path = Join-Path $Dir $Name
        [System.IO.File]::WriteAllText($path, "#!/bin/sh`n$Body`n")
        chmod 755 $path
    }

    function Invoke-RunStage([String]$Dir, [String[]]$Arguments = @('-s', '-d', 'report.xml'), [String]$Program = 'corvan',
                             [String[]]$Recorded = @(), [int]$TimeLimit = 0) {
        # The run stage as win_powershell runs it; every object it puts out,
        # errors included (2>&1), and the text the controller gets: the
        # output objects as strings, one per line.
        $objects = @(& $RunCorvan -Stage run -WorkDir $Dir -ToolDirs "$Build/vendor_sim" -Program $Program `
                -Log 'C:\ravuvido.log' -Arguments $Arguments -Recorded $Recorded -TimeLimit $TimeLimit 2>&1)
        [PSCustomObject]@{ Objects = $objects; Text = ($objects | ForEach-Object { [String]$_ }) -join "`n" }
    }

    function Get-Blocks([String]$Text) {
        # What the script printed, read here as the protocol says, apart
        # from the controller's reader: Words (the lines outside blocks:
        # busy, error ...) and Blocks, each with Id, Status (text), Files
        # (name -> bytes, or $null for NAME-too-large), Fault and Complete.
        $blocks = New-Object System.Collections.ArrayList
        $words = New-Object System.Collections.ArrayList
        $block = $null
        $file = $null
        foreach ($line in $Text -split "`n") {
            if ($line -notmatch '^corvan-fleet: (\S+) ?(.*)$') {
                if ($null -ne $file) { $block.Files[$file] = [Convert]::FromBase64String($line) }
                continue
            }
            $word, $rest = $Matches[1], $Matches[2]
            $file = $null
            switch ($word) {
                'run' { $block = [PSCustomObject]@{ Id = $rest; Status = $null; Files = @{}; Fault = $null; Complete = $false }
                        [void]$blocks.Add($block) }
                'status' { $block.Status = $rest }
                'cut' { $block.Status = 'cut' }
                'running' { $block.Status = 'running' }
                { $_ -in 'report', 'log' } { $file = $word; $block.Files[$word] = [byte[]]@() }
                { $_ -in 'report-too-large', 'log-too-large' } { $block.Files[$word] = $null }
                'fault' { $block.Fault = $rest }
                'end' { $block.Complete = $true }
                default { [void]$words.Add(($word + ' ' + $rest).Trim()) }
            }
        }
        [PSCustomObject]@{ Words = $words.ToArray(); Blocks = $blocks.ToArray() }
    }

    function Get-Kept([String]$Dir) {
        # The runs kept in the work folder, by name.
        $root = Join-Path $Dir '.corvan-fleet/kept'
        if (-not (Test-Path -LiteralPath $root)) { return @() }
        @(Get-ChildItem -LiteralPath $root -Directory | Sort-Object Name | ForEach-Object { $_.Name })
    }

    # A record of corvan's as its log holds them: a burn that succeeded.
    $script:EarlierBurn = 'DEBUG LOG:  [Mon Dec 14 10:55:19 2026] Burn of mt4099_pci_cr0 with fw-earlier.bin: flash tool status 0'

    function Get-Judgement([String]$Text, [String]$Server = 'server') {
        $results = Join-Path $TestDrive 'results'
        $json = $Text | & $Python $Judge $results $Server
        $LASTEXITCODE | Should -Be 0
        $judged = $json | ConvertFrom-Json
        Add-Member -InputObject $judged -NotePropertyName Folder -NotePropertyValue (Join-Path $results $Server)
        $judged
    }

    function Get-Digest([String]$Path) {
        # .NET's own reading: the provider's would take the backslash in
        # 'C:\ravuvido.log' for a separator.
        $sha = [System.Security.Cryptography.SHA256]::Create()
        [BitConverter]::ToString($sha.ComputeHash([System.IO.File]::ReadAllBytes($Path)))
    }
}

Describe 'The run stage, end to end with corvan and the simulated tools' {
    BeforeAll {
        Mock Get-CurrentSid { $Me }
        Mock Get-PathDescriptor { ConvertTo-Descriptor $Private }
        Mock Test-CorvanRunning { $false }
    }

    It 'gives status <status> for <name>, judged as for any server' -ForEach @(
        @{ Name = 'an adapter with an older image'; Sim = @("adapter mt4099_pci_cr0 psid={0} fw=$Old devid=4099")
           Status = 2; Changed = $true; Failed = $false; Outcomes = @('flashed'); Burns = 1 }
        @{ Name = 'an adapter that is current'; Sim = @("adapter mt4099_pci_cr0 psid={0} fw=$New devid=4099")
           Status = 3; Changed = $false; Failed = $false; Outcomes = @('not-flashed'); Burns = 0 }
        @{ Name = 'a burn that fails'; Sim = @("adapter mt4099_pci_cr0 psid={0} fw=$Old devid=4099", 'fault burn-fail mt4099_pci_cr0 7')
           Status = 3; Changed = $false; Failed = $true; Outcomes = @('flash-failed'); Burns = 1 }
        @{ Name = 'no adapter'; Sim = @()
           Status = 0; Changed = $false; Failed = $false; Outcomes = @('no-adapter'); Burns = 0 }
    ) {
        $dir = New-Server ($Name -replace ' ', '-') ($Sim | ForEach-Object { $_ -f $Psid })
        $run = Invoke-RunStage $dir
        $run.Objects | ForEach-Object { $_ | Should -BeOfType [String] }

        $judged = Get-Judgement $run.Text
        $judged.status | Should -Be $Status
        $judged.complete | Should -BeTrue
        $judged.outcome.exit_status | Should -Be $Status
        $judged.outcome.changed | Should -Be $Changed
        $judged.outcome.reboot_required | Should -Be $Changed
        $judged.outcome.failed | Should -Be $Failed
        @($judged.outcome.adapters | ForEach-Object { $_.outcome }) | Should -Be $Outcomes
        @($judged.outcome.burns).Count | Should -Be $Burns
        # The report and the log arrive byte for byte.
        $log = [System.IO.Path]::Combine($dir, 'C:\ravuvido.log')
        Get-Digest (Join-Path $judged.Folder 'corvan.log') | Should -Be (Get-Digest $log)
        if ($Status -eq 0) {
            @($judged.files.PSObject.Properties | ForEach-Object { $_.Name }) | Should -Not -Contain 'report'
        } else {
            # Kept with the run until the controller says it has it.
            Join-Path $dir 'report.xml' | Should -Not -Exist
            $kept = @(Get-ChildItem -LiteralPath (Join-Path $dir '.corvan-fleet/kept') -Directory)
            $kept.Count | Should -Be 1
            Get-Digest (Join-Path $judged.Folder 'report.xml') | Should -Be (Get-Digest (Join-Path $kept[0].FullName 'report.xml'))
            $judged.outcome.source | Should -Be 'report'
        }
    }

    It 'keeps a line on standard error apart: status 0 reported, the line in corvan.errors, no error record' {
        # A folder at the log's path: corvan says so on standard error and
        # ends with status 0.
        $dir = New-Server 'stderr' @("adapter mt4099_pci_cr0 psid=$Psid fw=$Old devid=4099")
        [void][System.IO.Directory]::CreateDirectory([System.IO.Path]::Combine($dir, 'C:\ravuvido.log'))
        $Error.Clear()
        $run = Invoke-RunStage $dir
        $run.Objects | ForEach-Object { $_ | Should -BeOfType [String] }
        $Error.Count | Should -Be 0
        Get-Content -Raw (Join-Path $dir 'corvan.errors') | Should -Match '^FWUPG_ERROR: could not open C:\\ravuvido\.log'
        $judged = Get-Judgement $run.Text
        $judged.status | Should -Be 0
        $judged.outcome.failed | Should -BeTrue
        $judged.outcome.error | Should -Be 'corvan ran (exit status 0) but its log could not be opened'
    }

    It 'sends no log when another run holds the lock (status 4): the log there is the other run''s' {
        $dir = New-Server 'locked' @("adapter mt4099_pci_cr0 psid=$Psid fw=$Old devid=4099")
        [void][System.IO.Directory]::CreateDirectory([System.IO.Path]::Combine($dir, 'C:\corvan.lock'))
        [System.IO.File]::WriteAllText([System.IO.Path]::Combine($dir, 'C:\ravuvido.log'), "another run's log`n")
        $run = Invoke-RunStage $dir
        $judged = Get-Judgement $run.Text
        $judged.status | Should -Be 4
        @($judged.files.PSObject.Properties | ForEach-Object { $_.Name }) | Should -Not -Contain 'log'
        $judged.outcome.failed | Should -BeTrue
        $judged.outcome.error | Should -Be 'corvan ended with exit status 4'
        Get-Content -Raw (Join-Path $dir 'corvan.errors') | Should -Match 'The run lock C:\\corvan\.lock is not a regular file'
    }

    It 'sends a report of <size> bytes as <sent> (the controller refuses more than 1 MiB)' -ForEach @(
        @{ Size = 1048576; Sent = 'report' }
        @{ Size = 1048577; Sent = 'report-too-large' }
    ) {
        $dir = New-Server "report-$Size"
        Set-FakeCorvan $dir "head -c $Size /dev/zero | tr '\000' x > report.xml; echo log > 'C:\ravuvido.log'; exit 3"
        $judged = Get-Judgement (Invoke-RunStage $dir).Text
        $judged.status | Should -Be 3
        @($judged.files.PSObject.Properties | ForEach-Object { $_.Name }) | Should -Be @($Sent, 'log')
        if ($Sent -eq 'report') {
            $judged.files.report | Should -Be $Size
        } else {
            $judged.outcome.failed | Should -BeTrue
            $judged.outcome.error | Should -Match 'report refused: the report is larger than 1048576 bytes'
        }
    }

    It 'reports a run without a log as such' {
        $dir = New-Server 'no-log'
        Set-FakeCorvan $dir 'exit 0'
        $judged = Get-Judgement (Invoke-RunStage $dir).Text
        $judged.status | Should -Be 0
        @($judged.files.PSObject.Properties | ForEach-Object { $_.Name }) | Should -BeNullOrEmpty
        $judged.outcome.error | Should -Be 'corvan ran (exit status 0) but its log could not be opened'
    }

    It 'does not pass off the last run''s report' {
        $dir = New-Server 'stale-report'
        [System.IO.File]::WriteAllText((Join-Path $dir 'report.xml'), '<old/>')
        Set-FakeCorvan $dir "echo log > 'C:\ravuvido.log'; exit 0"
        $judged = Get-Judgement (Invoke-RunStage $dir).Text
        @($judged.files.PSObject.Properties | ForEach-Object { $_.Name }) | Should -Be @('log')
        Join-Path $dir 'report.xml' | Should -Not -Exist
    }

    It 'says "status none" for a corvan that cannot start (<name>), judged "corvan could not run"' -ForEach @(
        @{ Name = 'no program' }
        @{ Name = 'not a program' }
    ) {
        $dir = New-Server ($Name -replace ' ', '-') -NoCorvan
        if ($Name -eq 'not a program') {
            [System.IO.File]::WriteAllText((Join-Path $dir 'corvan'), 'MZ')
        }
        [System.IO.File]::WriteAllText([System.IO.Path]::Combine($dir, 'C:\ravuvido.log'), "an earlier run's log`n")
        $run = Invoke-RunStage $dir
        $run.Objects | ForEach-Object { $_ | Should -BeOfType [String] }
        $judged = Get-Judgement $run.Text
        $run.Text | Should -Match '(?m)^corvan-fleet: status none$'
        $judged.status | Should -BeNullOrEmpty
        $judged.complete | Should -BeTrue
        @($judged.files.PSObject.Properties | ForEach-Object { $_.Name }) | Should -BeNullOrEmpty
        $judged.outcome.error | Should -Be 'corvan could not run'
    }

    It 'passes every argument as it is, and closes standard input' {
        $dir = New-Server 'arguments'
        # cat ends only at the end of its input.
        Set-FakeCorvan $dir 'cat >/dev/null; for a in "$@"; do printf "[%s]\n" "$a"; done > arguments; exit 0'
        $given = @('-s', 'two words', '', 'a"quote', 'trailing\', 'blank and trailing\\', 'back\\"slash', '"', 'C:\data\report.xml',
            "tab`there", '\\server\share\', 'C:\Program Files\')
        $judged = Get-Judgement (Invoke-RunStage $dir $given).Text
        $judged.status | Should -Be 0
        Get-Content (Join-Path $dir 'arguments') | Should -Be ($given | ForEach-Object { "[$_]" })
    }

    It 'sets $Ansible.Changed to false when the module provides $Ansible' {
        $dir = New-Server 'ansible'
        Set-FakeCorvan $dir 'exit 2'
        $Ansible = [PSCustomObject]@{ Changed = $true }
        $judged = Get-Judgement (Invoke-RunStage $dir).Text
        $judged.status | Should -Be 2
        $Ansible.Changed | Should -BeFalse
    }

    It 'refuses a program that is not a file name in the work folder: <program>' -ForEach @(
        @{ Program = '../corvan' }, @{ Program = '/bin/sh' }, @{ Program = '..' }, @{ Program = '' }
    ) {
        $dir = New-Server "program-$(New-Guid)"
        & $RunCorvan -Stage run -WorkDir $dir -Program $Program | Should -Be ("corvan-fleet: error the program must be a file name in the work folder: $Program".TrimEnd())
        { & $RunCorvan -Stage folder -WorkDir $dir -Program $Program } | Should -Throw '*the program must be a file name in the work folder*'
        Join-Path $dir 'corvan.console' | Should -Not -Exist
    }
}

Describe 'What a run sends and keeps' {
    BeforeAll {
        Mock Get-CurrentSid { $Me }
        Mock Get-PathDescriptor { ConvertTo-Descriptor $Private }
        Mock Test-CorvanRunning { $false }
        $script:Current = @("adapter mt4099_pci_cr0 psid=$Psid fw=$New devid=4099")
    }

    It 'sends only this run''s part of the log: <name>' -ForEach @(
        @{ Name = 'corvan moved the earlier log aside'; Corvan = $null; Status = '3'; Part = 'new file' }
        @{ Name = 'corvan could not move it aside and appended'; Corvan = $null; Blocked = $true; Status = '3'; Part = 'appended' }
        @{ Name = 'corvan never opened it (status 0)'; Corvan = 'exit 0'; Status = '0'; Part = 'none' }
        @{ Name = 'corvan ended abnormally before its log'; Corvan = 'exit 53'; Status = '53'; Part = 'none' }
        @{ Name = 'corvan ended abnormally after appending'; Corvan = "printf 'tail of this run\n' >> 'C:\ravuvido.log'; exit 53"; Status = '53'; Part = 'appended' }
        @{ Name = 'corvan did not start'; Corvan = 'missing'; Status = 'none'; Part = 'none' }
    ) {
        $dir = New-Server "part-$($Name -replace '\W', '-')" $Current
        $log = [System.IO.Path]::Combine($dir, 'C:\ravuvido.log')
        $earlier = "$EarlierBurn`n"
        [System.IO.File]::WriteAllText($log, $earlier)
        if ($_['Blocked']) {
            # A folder where the earlier log would go: corvan keeps it in place.
            [void][System.IO.Directory]::CreateDirectory("$log.1")
        }
        if ($Corvan -eq 'missing') {
            Remove-Item (Join-Path $dir 'corvan')
        } elseif ($Corvan) {
            Set-FakeCorvan $dir $Corvan
        }
        $run = Invoke-RunStage $dir
        $printed = Get-Blocks $run.Text
        $printed.Blocks.Count | Should -Be 1
        $block = $printed.Blocks[0]
        $block.Status | Should -Be $Status
        $block.Complete | Should -BeTrue
        $block.Fault | Should -BeNullOrEmpty
        $now = [System.IO.File]::ReadAllBytes($log)
        switch ($Part) {
            'none' { $block.Files.Keys | Should -Not -Contain 'log' }
            'new file' {
                [System.IO.File]::ReadAllText("$log.1") | Should -Be $earlier
                $block.Files['log'] | Should -Be $now
            }
            'appended' {
                $block.Files['log'] | Should -Be ([byte[]]$now[$earlier.Length..($now.Length - 1)])
            }
        }
        # The earlier run's burn is never this run's.
        $judged = Get-Judgement $run.Text
        @($judged.outcome.burns).Count | Should -Be 0
        $judged.outcome.changed | Should -BeFalse
        $judged.outcome.failed | Should -Be ($Status -ne '3')
    }

    It 'keeps the status, the report and the log when reading fails after the status, and says what failed' {
        $dir = New-Server 'fault-after-status'
        # A report that is a link to nothing: it exists, and opening it fails.
        Set-FakeCorvan $dir "echo 'this run' > 'C:\ravuvido.log'; ln -s nowhere report.xml; exit 2"
        $run = Invoke-RunStage $dir
        $run.Objects | ForEach-Object { $_ | Should -BeOfType [String] }
        $block = (Get-Blocks $run.Text).Blocks[0]
        $block.Status | Should -Be '2'
        [Text.Encoding]::ASCII.GetString($block.Files['log']) | Should -Be "this run`n"
        $block.Fault | Should -BeLike 'the report could not be read: *'
        $block.Complete | Should -BeTrue
        $judged = Get-Judgement $run.Text
        $judged.status | Should -Be 2
        $judged.outcome.exit_status | Should -Be 2
        $judged.outcome.failed | Should -BeTrue
    }

    It 'sends a log of <size> bytes as <sent>' -ForEach @(
        @{ Size = 4194304; Sent = 'log' }
        @{ Size = 4194305; Sent = 'log-too-large' }
    ) {
        $dir = New-Server "log-$Size"
        Set-FakeCorvan $dir "head -c $Size /dev/zero | tr '\000' x > 'C:\ravuvido.log'; exit 3"
        $block = (Get-Blocks (Invoke-RunStage $dir).Text).Blocks[0]
        @($block.Files.Keys) | Should -Be @($Sent)
        if ($Sent -eq 'log') { $block.Files['log'].Length | Should -Be $Size }
        # Kept at most one byte past the cap: enough to say it is too large.
        (Get-Item (Join-Path $dir ".corvan-fleet/kept/$($block.Id)/log")).Length | Should -Be ([Math]::Min($Size, 4194305))
    }

    It 'ends a corvan that outlives the time limit, says so, and leaves nothing running' {
        $dir = New-Server 'time-limit'
        Set-FakeCorvan $dir "echo 'started' > 'C:\ravuvido.log'; echo `$`$ > pid; exec sleep 300"
        $run = Invoke-RunStage $dir -TimeLimit 1
        $block = (Get-Blocks $run.Text).Blocks[0]
        $block.Status | Should -Match '^-?\d+$'
        $block.Status | Should -Not -BeIn '0', '1', '2', '3', '4'
        [Text.Encoding]::ASCII.GetString($block.Files['log']) | Should -Be "started`n"
        $block.Fault | Should -Be 'corvan did not end within 1 s and was ended'
        $block.Complete | Should -BeTrue
        $corvanPid = (Get-Content (Join-Path $dir 'pid')).Trim()
        Test-Path "/proc/$corvanPid" | Should -BeFalse
        (Get-Judgement $run.Text).outcome.failed | Should -BeTrue
    }

    It 'keeps each run until the controller has recorded it, and sends it again until then' {
        $dir = New-Server 'kept'
        Set-FakeCorvan $dir "echo `"run `$(cat count 2>/dev/null)`" > 'C:\ravuvido.log'; echo '<r/>' > report.xml; echo x >> count; exit 2"
        $first = (Get-Blocks (Invoke-RunStage $dir).Text).Blocks
        $first.Count | Should -Be 1
        $first[0].Id | Should -Match '^\d{10}-[0-9a-f]{8}$'
        Get-Kept $dir | Should -Be @($first[0].Id)
        $kept = Join-Path $dir ".corvan-fleet/kept/$($first[0].Id)"
        Get-Content -Raw (Join-Path $kept 'status') | Should -Be '2'
        Join-Path $kept 'report.xml' | Should -Exist
        # The connection was lost: the next rollout gets the first run again,
        # whole, before its own.
        $second = (Get-Blocks (Invoke-RunStage $dir).Text).Blocks
        @($second | ForEach-Object { $_.Id }) | Should -Be @($first[0].Id, $second[1].Id)
        $second[1].Id | Should -Not -Be $first[0].Id
        $second[0].Status | Should -Be '2'
        $second[0].Files['log'] | Should -Be $first[0].Files['log']
        $second[0].Files['report'] | Should -Be $first[0].Files['report']
        # Recorded: dropped, and not sent again; ids that are no run's name
        # are never made into paths.
        [void][System.IO.Directory]::CreateDirectory((Join-Path $dir '.corvan-fleet/x'))
        $third = (Get-Blocks (Invoke-RunStage $dir -Recorded @($first[0].Id, $second[1].Id, '..', '../x', '')).Text).Blocks
        $third.Count | Should -Be 1
        Get-Kept $dir | Should -Be @($third[0].Id)
        Join-Path $dir '.corvan-fleet/x' | Should -Exist
    }

    It 'sends a run whose job died as cut, with what it wrote to the log' {
        $dir = New-Server 'cut'
        $log = [System.IO.Path]::Combine($dir, 'C:\ravuvido.log')
        [System.IO.File]::WriteAllText($log, "an earlier run`n")
        $cut = Join-Path $dir '.corvan-fleet/kept/1765709719-3fa2c01b'
        [void][System.IO.Directory]::CreateDirectory($cut)
        [System.IO.File]::WriteAllText((Join-Path $cut 'mark'), (Get-LogMark $log))
        [System.IO.File]::AppendAllText($log, "the cut run`n")
        Set-FakeCorvan $dir 'exit 3'
        $blocks = (Get-Blocks (Invoke-RunStage $dir).Text).Blocks
        $blocks.Count | Should -Be 2
        $blocks[0].Id | Should -Be '1765709719-3fa2c01b'
        $blocks[0].Status | Should -Be 'cut'
        [Text.Encoding]::ASCII.GetString($blocks[0].Files['log']) | Should -Be "the cut run`n"
        $blocks[0].Complete | Should -BeTrue
        $blocks[1].Status | Should -Be '3'
    }

    It 'says busy and touches nothing while <name>' -ForEach @(
        @{ Name = 'another rollout''s run stage holds the lock' }
        @{ Name = 'a corvan or its burn runs' }
    ) {
        $dir = New-Server "busy-$($Name -replace '\W', '-')"
        Set-FakeCorvan $dir "echo log > 'C:\ravuvido.log'; exit 2"
        $done = (Get-Blocks (Invoke-RunStage $dir).Text).Blocks[0].Id
        Set-FakeCorvan $dir 'touch ran; exit 0'
        if ($Name -like 'another*') {
            $held = New-Object System.IO.FileStream((Join-Path $dir '.corvan-fleet/lock'), 'Open', 'ReadWrite', 'None')
            try {
                $printed = Get-Blocks (Invoke-RunStage $dir).Text
            } finally {
                $held.Dispose()
            }
            $printed.Blocks.Count | Should -Be 0
        } else {
            Mock Test-CorvanRunning { $true }
            $printed = Get-Blocks (Invoke-RunStage $dir).Text
            # What ended before is sent all the same.
            @($printed.Blocks | ForEach-Object { $_.Id }) | Should -Be @($done)
        }
        $printed.Words | Should -Be @('busy')
        Join-Path $dir 'ran' | Should -Not -Exist
        Get-Kept $dir | Should -Be @($done)
    }
}

Describe 'The protocol, as the controller has it' {
    BeforeAll {
        $controller = if ($env:FLEET_CONTROLLER) { $env:FLEET_CONTROLLER } else { "$Repo/fleet/roles/corvan/files/corvan_fleet.py" }
        $json = & $Python $controller protocol
        $LASTEXITCODE | Should -Be 0
        $script:Protocol = $json | ConvertFrom-Json
    }

    It 'caps the report and the log and knows the statuses of a run that did not run as the controller does' {
        $maxReportBytes | Should -Be $Protocol.max_report_bytes
        $maxLogBytes | Should -Be $Protocol.max_log_bytes
        $notRunStatuses | Should -Be @($Protocol.not_run_statuses)
        $runIdPattern | Should -Be $Protocol.run_id
    }

    It 'speaks only the protocol''s words' {
        # What the script prints; a message it throws (the folder stage's
        # refusals) is no line of the protocol.
        function Test-Thrown($Node) {
            for ($at = $Node; $null -ne $at; $at = $at.Parent) {
                if ($at -is [System.Management.Automation.Language.ThrowStatementAst]) { return $true }
            }
            $false
        }
        $strings = @($ast.FindAll({ param($n)
                    ($n -is [System.Management.Automation.Language.StringConstantExpressionAst] -or
                     $n -is [System.Management.Automation.Language.ExpandableStringExpressionAst]) -and
                    $n.Value -clike "$($Protocol.prefix)*" }, $true) | Where-Object { -not (Test-Thrown $_) })
        $strings.Count | Should -BeGreaterThan 5
        foreach ($string in $strings) {
            $word = ($string.Value.Substring($Protocol.prefix.Length) -split ' ', 2)[0] -replace '^\$Name', ''
            if ($word -eq '' -or $word -like '-too-large') {
                # "corvan-fleet: $Name" and "$Name-too-large": report and log.
                continue
            }
            $Protocol.words | Should -Contain $word -Because $string.Extent.Text
        }
    }
}

Describe 'The judgement of a security descriptor' {
    BeforeAll {
        $script:Trusted = @('S-1-5-18', 'S-1-5-32-544', $TrustedInstaller, $Me)
    }

    It '<name>: <expected>' -ForEach @(
        # Accepted.
        @{ Name = 'protected, SYSTEM and Administrators only'; Sddl = 'O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'; Expected = $null }
        @{ Name = 'owned by the account corvan runs as'; Sddl = "O:${Me}D:P(A;OICI;FA;;;$Me)(A;OICI;FA;;;SY)"; Expected = $null }
        @{ Name = 'CREATOR OWNER full control, inherit-only'; Sddl = 'O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)'; Expected = $null }
        @{ Name = 'OWNER RIGHTS full control under a trusted owner'; Sddl = 'O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;OW)'; Expected = $null }
        @{ Name = 'owned by TrustedInstaller, which may write'; Sddl = "O:${TrustedInstaller}D:PAI(A;;FA;;;$TrustedInstaller)(A;CIIO;GA;;;$TrustedInstaller)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;AC)"; Expected = $null }
        @{ Name = 'Users may read and run, inherited'; Sddl = 'O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)'; Expected = $null }
        @{ Name = 'Users may read, generically, inherit-only'; Sddl = 'O:BAD:P(A;OICI;FA;;;SY)(A;OICIIO;GRGX;;;BU)'; Expected = $null }
        @{ Name = 'a deny entry for Everyone'; Sddl = 'O:BAD:P(D;OICI;FA;;;WD)(A;OICI;FA;;;SY)'; Expected = $null }
        @{ Name = 'an empty access list'; Sddl = 'O:BAD:P'; Expected = $null }
        @{ Name = 'a callback entry for SYSTEM: its condition is not taken for its SID'; Sddl = 'O:BAD:P(XA;;FA;;;SY;(Member_of {SID(BA)}))(A;;FR;;;WD)'; Expected = $null }
        @{ Name = 'an object entry for SYSTEM with both GUIDs'; Sddl = 'O:BAD:P(OA;;FA;bf967a86-0de6-11d0-a285-00aa003049e2;bf967aba-0de6-11d0-a285-00aa003049e2;SY)'; Expected = $null }
        # Refused.
        @{ Name = 'inherited Authenticated Users write, as under C:\'; Sddl = 'O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;ID;0x1301bf;;;AU)'; Expected = 'S-1-5-11 may write to it' }
        @{ Name = 'inherited Authenticated Users generic write, inherit-only'; Sddl = 'O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIIOID;SDGXGWGR;;;AU)'; Expected = 'S-1-5-11 may write to it' }
        @{ Name = 'GENERIC_ALL inherit-only for Users'; Sddl = 'O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;BU)'; Expected = 'S-1-5-32-545 may write to it' }
        @{ Name = 'GENERIC_WRITE as a number for a stranger'; Sddl = "O:BAD:P(A;CI;0x40000000;;;$Stranger)"; Expected = "$Stranger may write to it" }
        @{ Name = 'a deny entry does not excuse an allow entry'; Sddl = 'O:BAD:P(D;;FW;;;BU)(A;;FA;;;BU)'; Expected = 'S-1-5-32-545 may write to it' }
        @{ Name = 'a stranger owns it'; Sddl = "O:${Stranger}D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"; Expected = "it is owned by $Stranger" }
        @{ Name = 'a stranger owns it, with OWNER RIGHTS full control'; Sddl = "O:${Stranger}D:PAI(A;OICI;FA;;;OW)"; Expected = "it is owned by $Stranger" }
        @{ Name = 'the machine''s Administrator account owns it'; Sddl = 'O:S-1-5-21-1000-2000-3000-500D:P(A;;FA;;;SY)'; Expected = 'it is owned by S-1-5-21-1000-2000-3000-500' }
        @{ Name = 'no owner'; Sddl = 'D:P(A;;FA;;;SY)'; Expected = 'it is owned by ' }
        @{ Name = 'no access list at all'; Sddl = 'O:BAD:NO_ACCESS_CONTROL'; Expected = 'it has no access list, so anybody may write to it' }
        @{ Name = 'no access list component'; Sddl = 'O:BAG:SY'; Expected = 'it has no access list, so anybody may write to it' }
        @{ Name = 'an access list whose present flag is cleared'; Sddl = 'O:BAD:P(A;;FA;;;SY)'; Cleared = $true; Expected = 'it has no access list, so anybody may write to it' }
        @{ Name = 'an entry type not judged here'; Sddl = 'O:BAD:(AU;SA;FA;;;WD)'; Expected = 'its access list has an entry of type 2, not understood here' }
        @{ Name = 'a callback entry for Everyone'; Sddl = 'O:BAD:(XA;;FA;;;WD;(Member_of {SID(BA)}))'; Expected = 'S-1-1-0 may write to it' }
        @{ Name = 'an object entry for Authenticated Users'; Sddl = 'O:BAD:(OA;;CCDC;bf967a86-0de6-11d0-a285-00aa003049e2;;AU)'; Expected = 'S-1-5-11 may write to it' }
        @{ Name = 'an object callback entry with both GUIDs for Users'; Sddl = 'O:BAD:(ZA;;DC;bf967a86-0de6-11d0-a285-00aa003049e2;bf967aba-0de6-11d0-a285-00aa003049e2;BU;(Member_of {SID(BA)}))'; Expected = 'S-1-5-32-545 may write to it' }
    ) {
        Get-DescriptorFault (ConvertTo-Descriptor $Sddl -DaclPresentFlagCleared:($_['Cleared'] -eq $true)) $Trusted | Should -Be $Expected
    }

    It 'refuses each right that changes a file or its permissions, and no other (<mask>)' -ForEach @(
        @{ Mask = '0x2'; Writes = $true }, @{ Mask = '0x4'; Writes = $true }, @{ Mask = '0x10'; Writes = $true }
        @{ Mask = '0x40'; Writes = $true }, @{ Mask = '0x100'; Writes = $true }, @{ Mask = '0x10000'; Writes = $true }
        @{ Mask = '0x40000'; Writes = $true }, @{ Mask = '0x80000'; Writes = $true }, @{ Mask = '0x10000000'; Writes = $true }
        @{ Mask = '0x40000000'; Writes = $true }
        @{ Mask = '0x1'; Writes = $false }, @{ Mask = '0x8'; Writes = $false }, @{ Mask = '0x20'; Writes = $false }
        @{ Mask = '0x80'; Writes = $false }, @{ Mask = '0x20000'; Writes = $false }, @{ Mask = '0x100000'; Writes = $false }
        @{ Mask = '0x20000000'; Writes = $false }, @{ Mask = '0x80000000'; Writes = $false }
    ) {
        $fault = Get-DescriptorFault (ConvertTo-Descriptor "O:BAD:P(A;;$Mask;;;WD)") $Trusted
        if ($Writes) { $fault | Should -Be 'S-1-1-0 may write to it' } else { $fault | Should -BeNullOrEmpty }
    }

    It 'judges the folder above the work folder by what would put another in its place: <name>' -ForEach @(
        # C:\ as Windows Server has it: every user may add a folder there,
        # and what is added gets their modify rights.
        @{ Name = 'C:\ as it comes'; Sddl = "O:${TrustedInstaller}D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;LC;;;BU)(A;CIIO;DC;;;BU)(A;;LC;;;AU)(A;OICIIO;SDGXGWGR;;;AU)"; Expected = $null }
        @{ Name = 'Users may delete from it'; Sddl = 'O:BAD:PAI(A;OICI;FA;;;SY)(A;;DT;;;BU)'; Expected = 'S-1-5-32-545 may write to it' }
        @{ Name = 'Users may rename it'; Sddl = 'O:BAD:PAI(A;OICI;FA;;;SY)(A;;SD;;;BU)'; Expected = 'S-1-5-32-545 may write to it' }
        @{ Name = 'Users may change its permissions'; Sddl = 'O:BAD:PAI(A;OICI;FA;;;SY)(A;;WD;;;BU)'; Expected = 'S-1-5-32-545 may write to it' }
        @{ Name = 'Users have full control'; Sddl = 'O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BU)'; Expected = 'S-1-5-32-545 may write to it' }
        @{ Name = 'a stranger owns it'; Sddl = "O:${Stranger}D:PAI(A;OICI;FA;;;SY)"; Expected = "it is owned by $Stranger" }
    ) {
        Get-DescriptorFault (ConvertTo-Descriptor $Sddl) $Trusted $replaceMask -Itself | Should -Be $Expected
    }

    It 'refuses what it cannot read: <name>' -ForEach @(
        @{ Name = 'a short descriptor'; Descriptor = [byte[]]@(1, 0, 4, 0x80) }
        @{ Name = 'a descriptor that is not self-relative'; Descriptor = [byte[]]@(1, 0, 4, 0) + [byte[]]::new(16) }
        @{ Name = 'an access list past the end'; Descriptor = [byte[]]@(1, 0, 4, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 2, 0, 200, 0, 1, 0, 0, 0) }
        @{ Name = 'an entry whose SID runs past the entry'; Descriptor = [byte[]]@(1, 0, 4, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
                2, 0, 24, 0, 1, 0, 0, 0, 0, 0, 16, 0, 0xFF, 1, 0x1F, 0, 1, 5, 0, 0, 0, 0, 0, 5) + [byte[]]::new(20) }
    ) {
        Get-DescriptorFault $Descriptor $Trusted | Should -BeLike 'its permissions cannot be read (*)'
    }
}

Describe 'A full path to the work folder' {
    It '<path> is <verdict> on <system>' -ForEach @(
        @{ Path = 'C:\corvan'; System = 'Windows'; Verdict = 'full' }
        @{ Path = 'C:/corvan'; System = 'Windows'; Verdict = 'full' }
        @{ Path = '\\server\share\corvan'; System = 'Windows'; Verdict = 'full' }
        @{ Path = 'C:corvan'; System = 'Windows'; Verdict = 'not full' }
        @{ Path = '\corvan'; System = 'Windows'; Verdict = 'not full' }
        @{ Path = 'corvan'; System = 'Windows'; Verdict = 'not full' }
        @{ Path = ''; System = 'Windows'; Verdict = 'not full' }
        @{ Path = '/var/lib/corvan'; System = 'Linux'; Verdict = 'full' }
        @{ Path = 'var/lib/corvan'; System = 'Linux'; Verdict = 'not full' }
        @{ Path = 'C:\corvan'; System = 'Linux'; Verdict = 'not full' }
    ) {
        $separator = if ($System -eq 'Windows') { [char]'\' } else { [char]'/' }
        Test-FullPath $Path $separator | Should -Be ($Verdict -eq 'full')
    }
}

Describe 'The work folder, with the Windows-only calls replaced' {
    BeforeAll {
        Mock Get-CurrentSid { $Me }
        # Every path has the private descriptor unless the test gives it
        # another in $Descriptors.
        $Descriptors = @{}
        Mock Get-PathDescriptor {
            $key = $Path.TrimEnd('/')
            ConvertTo-Descriptor $(if ($Descriptors.ContainsKey($key)) { $Descriptors[$key] } else { $Private })
        }
        Mock New-PrivateFolder { [void](New-Item -ItemType Directory -Path $Path) }
        Mock Test-CorvanRunning { $false }

        function Get-Refusal([String]$Stage, [String]$Dir, [String[]]$ToolDirs = @()) {
            # What the stage says when it refuses: the folder stage throws
            # (the task fails), the run stage prints it for the controller.
            if ($Stage -eq 'folder') {
                try {
                    & $RunCorvan -Stage folder -WorkDir $Dir
                } catch {
                    return $_.Exception.Message
                }
                return 'nothing refused'
            }
            $printed = @(& $RunCorvan -Stage run -WorkDir $Dir -ToolDirs $ToolDirs -Program corvan)
            $printed.Count | Should -Be 1
            $printed[0] -replace '^corvan-fleet: error ', 'corvan-fleet: '
        }
    }
    BeforeEach {
        $Descriptors.Clear()
    }

    It 'makes a missing folder private and checks it' {
        $dir = Join-Path $TestDrive 'new'
        & $RunCorvan -Stage folder -WorkDir $dir | Should -BeNullOrEmpty
        Should -Invoke New-PrivateFolder -Times 1 -Exactly -ParameterFilter { $Path -eq $dir }
        Should -Invoke Get-PathDescriptor -ParameterFilter { $Path -eq $dir }
    }

    It 'takes a folder found that only trusted accounts control, without making it again' {
        $dir = Join-Path $TestDrive 'found'
        [void](New-Item -ItemType Directory -Path $dir)
        $Descriptors[$dir] = "O:${Me}D:P(A;OICI;FA;;;$Me)"
        & $RunCorvan -Stage folder -WorkDir $dir | Should -BeNullOrEmpty
        Should -Invoke New-PrivateFolder -Times 0 -Exactly
    }

    It 'refuses <name>' -ForEach @(
        @{ Name = 'a relative path'; Message = 'the work folder must be an absolute path: relative/corvan' }
        @{ Name = 'a file'; Message = 'refusing the work folder *: it is not a folder' }
        @{ Name = 'a link to a folder'; Message = 'refusing the work folder *: it is a link' }
        @{ Name = 'a folder others may write to'; Message = 'refusing the work folder *: S-1-5-11 may write to it' }
        @{ Name = 'a folder a stranger owns'; Message = "refusing the work folder *: it is owned by $Stranger" }
    ) {
        $dir = Join-Path $TestDrive ($Name -replace ' ', '-')
        switch ($Name) {
            'a relative path' { $dir = 'relative/corvan' }
            'a file' { Set-Content $dir 'x' }
            'a link to a folder' {
                $target = Join-Path $TestDrive 'target'
                [void](New-Item -ItemType Directory $target)
                [void](New-Item -ItemType SymbolicLink -Path $dir -Target $target)
            }
            'a folder others may write to' {
                [void](New-Item -ItemType Directory $dir)
                $Descriptors[$dir] = 'O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIIOID;GA;;;AU)'
            }
            'a folder a stranger owns' {
                [void](New-Item -ItemType Directory $dir)
                $Descriptors[$dir] = "O:${Stranger}D:PAI(A;OICI;FA;;;SY)"
            }
        }
        foreach ($stage in 'folder', 'run') {
            Get-Refusal $stage $dir | Should -BeLike "corvan-fleet: $Message"
        }
        Should -Invoke New-PrivateFolder -Times 0 -Exactly
    }

    It 'refuses a work folder whose folder above lets others <name>, and takes C:\''s own' -ForEach @(
        @{ Name = 'delete from it'; Descriptor = 'O:BAD:PAI(A;OICI;FA;;;SY)(A;;0x1200ed;;;BU)'; Refused = $true }
        @{ Name = 'add a folder to it'; Descriptor = 'O:BAD:PAI(A;OICI;FA;;;SY)(A;;LC;;;AU)(A;OICIIO;SDGXGWGR;;;AU)'; Refused = $false }
    ) {
        $parent = Join-Path $TestDrive "above-$($Name -replace ' ', '-')"
        $dir = Join-Path $parent 'corvan'
        [void](New-Item -ItemType Directory -Path $dir)
        $Descriptors[$parent] = $Descriptor
        foreach ($stage in 'folder', 'run') {
            if ($Refused) {
                Get-Refusal $stage $dir | Should -Be "corvan-fleet: refusing the work folder ${dir}: the folder above it, ${parent}: S-1-5-32-545 may write to it"
            } else {
                & $RunCorvan -Stage folder -WorkDir $dir | Should -BeNullOrEmpty
            }
        }
    }

    It 'refuses a tool folder <name>, and runs nothing' -ForEach @(
        @{ Name = 'that is missing'; Message = 'refusing the tool folder {0}: it is not a folder' }
        @{ Name = 'given as a relative path'; Message = 'the tool folder must be an absolute path: {0}' }
        @{ Name = 'others may write to'; Message = 'refusing the tool folder {0}: S-1-5-11 may write to it' }
        @{ Name = 'holding a tool a stranger owns'; Message = "refusing the tool folder {0}: mst.exe: it is owned by $Stranger" }
        @{ Name = 'holding a link'; Message = 'refusing the tool folder {0}: bin is a link' }
    ) {
        $dir = New-Server "tools-$($Name -replace '\W', '-')"
        Set-FakeCorvan $dir 'touch ran; exit 0'
        $tools = Join-Path $TestDrive "tools-of-$($Name -replace '\W', '-')"
        switch ($Name) {
            'that is missing' { }
            'given as a relative path' { $tools = 'relative/tools' }
            default {
                [void](New-Item -ItemType Directory -Path $tools)
                Set-Content (Join-Path $tools 'mst.exe') 'x'
            }
        }
        switch ($Name) {
            'others may write to' { $Descriptors[$tools] = 'O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIIOID;GA;;;AU)' }
            'holding a tool a stranger owns' { $Descriptors[(Join-Path $tools 'mst.exe')] = "O:${Stranger}D:P(A;;FA;;;SY)" }
            'holding a link' { [void](New-Item -ItemType SymbolicLink -Path (Join-Path $tools 'bin') -Target '/usr/bin') }
        }
        Get-Refusal run $dir @("$Build/vendor_sim", $tools) | Should -Be ("corvan-fleet: " + ($Message -f $tools))
        Join-Path $dir 'ran' | Should -Not -Exist
    }

    It 'refuses, in the run stage, a folder holding <name>, and runs nothing' -ForEach @(
        @{ Name = 'a file others may write to'; Entry = 'corvan'; Descriptor = 'O:BAD:AI(A;ID;0x1301bf;;;AU)'
           Message = '*: corvan: S-1-5-11 may write to it' }
        @{ Name = 'a file a stranger owns, in a subfolder'; Entry = 'sub/image.bin'; Descriptor = "O:${Stranger}D:P(A;;FA;;;SY)"
           Message = "*: sub/image.bin: it is owned by $Stranger" }
        @{ Name = 'a subfolder others may write to'; Entry = 'sub'; Descriptor = 'O:BAD:P(A;OICIIO;GW;;;BU)'
           Message = '*: sub: S-1-5-32-545 may write to it' }
        @{ Name = 'a link'; Entry = 'link'; Descriptor = $null; Message = '*: link is a link' }
    ) {
        $dir = New-Server ($Name -replace '\W', '-')
        Set-FakeCorvan $dir 'touch ran; exit 0'
        [void](New-Item -ItemType Directory (Join-Path $dir 'sub'))
        Set-Content (Join-Path $dir 'sub/image.bin') 'x'
        if ($Entry -eq 'link') {
            [void](New-Item -ItemType SymbolicLink -Path (Join-Path $dir 'link') -Target '/etc')
        } else {
            $Descriptors[(Join-Path $dir $Entry)] = $Descriptor
        }
        Get-Refusal run $dir | Should -BeLike "corvan-fleet: refusing the work folder $Message"
        Join-Path $dir 'ran' | Should -Not -Exist
    }
}

Describe 'The script in both PowerShells' {
    BeforeAll {
        Import-Module "$PSScriptRoot/Windows51.psm1" -Force
        $script:Tokens = $null
        $script:ParseErrors = $null
        $script:Ast = [System.Management.Automation.Language.Parser]::ParseFile($RunCorvan, [ref]$script:Tokens, [ref]$script:ParseErrors)
        function ConvertTo-Ast([String]$Text) {
            $tokens = $null
            $errors = $null
            [System.Management.Automation.Language.Parser]::ParseInput($Text, [ref]$tokens, [ref]$errors)
        }
    }

    It 'parses without errors' {
        $ParseErrors | ForEach-Object { "line $($_.Extent.StartLineNumber): $($_.Message)" } | Should -BeNullOrEmpty
    }

    It 'uses nothing that Windows PowerShell 5.1 lacks' {
        Find-Windows51Gap $Ast | ForEach-Object { "line $($_.Line): $($_.Rule): $($_.Text)" } | Should -BeNullOrEmpty
    }

    It 'has a rule that finds <text>' -ForEach @(
        @{ Text = '$a ?? $b'; Rule = 'null-coalescing*' }
        @{ Text = '$a ??= 1'; Rule = 'null-coalescing*' }
        @{ Text = '${a}?.Length'; Rule = 'null-conditional*' }
        @{ Text = '${a}?[0]'; Rule = 'null-conditional*' }
        @{ Text = '$a ? 1 : 2'; Rule = 'ternary*' }
        @{ Text = 'Get-Item x && Get-Item y'; Rule = 'pipeline chain*' }
        @{ Text = 'Get-Item x || exit 1'; Rule = 'pipeline chain*' }
        @{ Text = 'Get-Item x &'; Rule = 'background*' }
        @{ Text = 'function f { process { 1 } clean { 2 } }'; Rule = 'clean block' }
        @{ Text = '1..3 | ForEach-Object -Parallel { $_ }'; Rule = 'ForEach-Object -Parallel' }
        @{ Text = '$t | ConvertFrom-Json -AsHashtable'; Rule = 'ConvertFrom-Json*' }
        @{ Text = 'Join-Path a b c'; Rule = 'Join-Path*' }
        @{ Text = 'Join-Path a b -AdditionalChildPath c'; Rule = 'Join-Path*' }
        @{ Text = 'if ($IsWindows) { 1 }'; Rule = 'automatic and preference variables*' }
        @{ Text = '$PSNativeCommandUseErrorActionPreference = $false'; Rule = 'automatic and preference variables*' }
        @{ Text = 'Get-Error'; Rule = 'cmdlets PowerShell 6 and 7 added' }
        @{ Text = '1, 2 | Join-String -Separator ,'; Rule = 'cmdlets PowerShell 6 and 7 added' }
        @{ Text = 'Get-Content x -AsByteStream'; Rule = '-AsByteStream*' }
        @{ Text = 'Set-Content x y -Encoding utf8NoBOM'; Rule = '-AsByteStream*' }
        @{ Text = '[System.IO.Directory]::CreateDirectory($p, $acl)'; Rule = 'Directory.CreateDirectory*' }
        @{ Text = '[IO.Directory]::CreateDirectory($p, $acl)'; Rule = 'Directory.CreateDirectory*' }
        @{ Text = '$info.Create($acl)'; Rule = 'GetAccessControl*' }
        @{ Text = '$item.GetAccessControl()'; Rule = 'GetAccessControl*' }
        @{ Text = '$psi.ArgumentList.Add("x")'; Rule = 'ProcessStartInfo.ArgumentList*' }
        @{ Text = '[System.Text.Json.JsonSerializer]::Serialize($x)'; Rule = 'types .NET Framework lacks*' }
        @{ Text = '[semver]"1.0.0"'; Rule = 'types .NET Framework lacks*' }
        @{ Text = '$n = 10u'; Rule = 'numeric literal*' }
        @{ Text = '$n = 0b1010'; Rule = 'numeric literal*' }
        @{ Text = '$n = 0x1Fy'; Rule = 'numeric literal*' }
        @{ Text = '"`u{2713}"'; Rule = 'the escape u{...}*' }
        @{ Text = '"a, b".Split(", ")'; Rule = 'String.Split*' }
        @{ Text = '& $exe -s *> out'; Rule = 'a native program*' }
        @{ Text = '& (Join-Path $dir corvan.exe) @args'; Rule = 'a native program*' }
        @{ Text = 'corvan.exe -s'; Rule = 'a native program*' }
        @{ Text = '.\corvan -s'; Rule = 'a native program*' }
        @{ Text = 'whoami /user'; Rule = 'a native program*' }
        @{ Text = 'icacls C:\corvan /grant x:F'; Rule = 'a native program*' }
        @{ Text = 'Invoke-Expression "corvan.exe -s"'; Rule = 'a native program*' }
        @{ Text = 'Split-Path $p -LeafBase'; Rule = 'parameters PowerShell 6 and 7 added*' }
        @{ Text = 'Get-ChildItem | Sort-Object Length -Top 1'; Rule = 'parameters PowerShell 6 and 7 added*' }
        @{ Text = 'Get-Date -AsUTC'; Rule = 'parameters PowerShell 6 and 7 added*' }
        @{ Text = 'ConvertTo-Json @(1) -AsArray'; Rule = 'parameters PowerShell 6 and 7 added*' }
        @{ Text = 'Out-File -FilePath x -InputObject y'; Rule = 'a default encoding*' }
        @{ Text = '"x" > out.txt'; Rule = 'a default encoding*' }
        @{ Text = 'Set-Content x y'; Rule = 'a default encoding*' }
        @{ Text = 'Get-Content -LiteralPath x'; Rule = 'a default encoding*' }
        @{ Text = '$o | Export-Csv -Path x'; Rule = 'a default encoding*' }
        @{ Text = 'Set-Content x y -Encoding UTF8'; Rule = '-Encoding UTF8*' }
        @{ Text = 'Out-File x -Encoding:utf8'; Rule = '-Encoding UTF8*' }
        @{ Text = '[Text.Encoding]::Default.GetBytes($t)'; Rule = '`[Text.Encoding`]::Default*' }
        @{ Text = '[System.IO.Path]::GetRelativePath($a, $b)'; Rule = 'Path methods .NET Framework lacks*' }
        @{ Text = '[IO.Path]::IsPathFullyQualified($p)'; Rule = 'Path methods .NET Framework lacks*' }
        @{ Text = '[IO.Path]::Join($a, $b)'; Rule = 'Path methods .NET Framework lacks*' }
        @{ Text = '[System.IO.Path]::GetFileName($p)'; Rule = 'Path methods that .NET Framework lets throw*' }
        @{ Text = '[IO.Path]::Combine($a, $b)'; Rule = 'Path methods that .NET Framework lets throw*' }
        @{ Text = '[System.IO.Path]::IsPathRooted($p)'; Rule = 'Path methods that .NET Framework lets throw*' }
        @{ Text = '$process.Kill($true)'; Rule = 'Process.Kill*' }
        @{ Text = '$process.WaitForExitAsync()'; Rule = 'Process.Kill*' }
        @{ Text = '$process.StandardInput.Close()'; Rule = 'StandardInput.Close()*' }
    ) {
        $found = Find-Windows51Gap (ConvertTo-Ast $Text)
        @($found | Where-Object { $_.Rule -like $Rule }).Count | Should -BeGreaterThan 0 -Because "'$Text' breaks '$Rule'"
    }

    It 'finds nothing in what both have: <text>' -ForEach @(
        @{ Text = 'if ($null -eq $a) { $b } else { $a }' }
        @{ Text = '& { param($x) $x } 1' }
        @{ Text = 'Join-Path $a $b' }
        @{ Text = '$t | ConvertFrom-Json' }
        @{ Text = '"a,b" -split ","' }
        @{ Text = '"a,b".Split(",")' }
        @{ Text = '$n = 0x1F + 10l + 1kb' }
        @{ Text = '[System.IO.Directory]::CreateDirectory($p)' }
        @{ Text = 'Get-Item x -ErrorAction SilentlyContinue | ForEach-Object { $_.Name }' }
        @{ Text = '''`u{2713}''' }
        @{ Text = 'Get-Acl -LiteralPath $p' }
        @{ Text = 'function Get-Thing { 1 }; Get-Thing' }
        @{ Text = 'Get-Content -LiteralPath x -Encoding UTF8' }
        @{ Text = 'Set-Content x y -Encoding ASCII' }
        @{ Text = '[Text.Encoding]::UTF8.GetBytes($t)' }
        @{ Text = '[System.IO.Path]::DirectorySeparatorChar' }
        @{ Text = '$process.Kill()' }
        @{ Text = '$process.StandardInput.BaseStream.Close()' }
        @{ Text = 'Sort-Object Length | Select-Object -First 1' }
    ) {
        Find-Windows51Gap (ConvertTo-Ast $Text) |
            ForEach-Object { $_.Rule } | Should -BeNullOrEmpty
    }
}
