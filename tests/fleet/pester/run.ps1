# Runs the Pester tests of this folder: run.ps1 PESTER_MODULE (the path of
# Pester.psd1, 5.x). FLEET_BUILD_DIR names corvan's build folder. Ends with
# status 0 only when every test passed.
param([Parameter(Mandatory = $true)][String]$Pester)

$ErrorActionPreference = 'Stop'
Import-Module (Resolve-Path -LiteralPath $Pester).Path
$config = New-PesterConfiguration
$config.Run.Path = "$PSScriptRoot/run_corvan.Tests.ps1"
$config.Run.Exit = $true
$config.Output.Verbosity = 'Normal'
$config.Output.RenderMode = 'Plaintext'
Invoke-Pester -Configuration $config
