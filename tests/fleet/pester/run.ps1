# Runs Pester tests of this folder: run.ps1 PESTER_MODULE [-Tests FILE]
# [NAME...] (the path of Pester.psd1, 5.x; FILE: the tests to run, by default
# run_corvan.Tests.ps1; NAME: run only the tests whose full name is like one
# of these wildcard patterns). FLEET_BUILD_DIR names corvan's build folder.
# Ends with status 0 only when every test passed.
[CmdletBinding(PositionalBinding = $false)]
param([Parameter(Mandatory = $true, Position = 0)][String]$Pester, [String]$Tests = 'run_corvan.Tests.ps1',
      [Parameter(ValueFromRemainingArguments = $true)][String[]]$Name = @())

$ErrorActionPreference = 'Stop'
Import-Module (Resolve-Path -LiteralPath $Pester).Path
$config = New-PesterConfiguration
$config.Run.Path = Join-Path $PSScriptRoot $Tests
$config.Run.Exit = $true
if ($Name.Count -gt 0) {
    $config.Filter.FullName = $Name
}
$config.Output.Verbosity = 'Normal'
$config.Output.RenderMode = 'Plaintext'
Invoke-Pester -Configuration $config
