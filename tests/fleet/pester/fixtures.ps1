# Names the tests' tables and bodies share (dot-sourced before discovery and
# before the run, which Pester keeps apart).

# The account run_corvan.ps1 runs as, in the tests, and a stranger.
$Me = 'S-1-5-21-1000-2000-3000-1001'
$Stranger = 'S-1-5-21-1000-2000-3000-1002'
# What the role makes: protected, SYSTEM and Administrators only.
$Private = 'O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
# The firmware versions of an adapter before and of the images.
$Old = '2.40.7000'
$New = '2.42.5000'
# The Windows Modules Installer service, which owns C:\ and the system's folders.
$TrustedInstaller = 'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464'

function Get-ScriptDefinition([String]$Path) {
    # The script's functions and settings without its stages, to be
    # dot-sourced: every top-level function, and every top-level assignment
    # that does not work from the script's parameters, in order.
    $tokens = $null
    $errors = $null
    $ast = [System.Management.Automation.Language.Parser]::ParseFile($Path, [ref]$tokens, [ref]$errors)
    $parameters = @($ast.ParamBlock.Parameters | ForEach-Object { $_.Name.VariablePath.UserPath })
    $definitions = $ast.EndBlock.Statements | Where-Object {
        $_ -is [System.Management.Automation.Language.FunctionDefinitionAst] -or
        ($_ -is [System.Management.Automation.Language.AssignmentStatementAst] -and
         -not $_.Right.Find({ param($n) $n -is [System.Management.Automation.Language.VariableExpressionAst] -and
                 $parameters -contains $n.VariablePath.UserPath }, $true))
    }
    [ScriptBlock]::Create(($definitions | ForEach-Object { $_.Extent.Text }) -join "`n")
}
