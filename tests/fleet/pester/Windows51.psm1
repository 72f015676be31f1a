# What Windows PowerShell 5.1 lacks that PowerShell 7 has, as rules on a
# script's syntax tree: PowerShell 7's parser reads both languages, so a
# script that passes here and parses without errors uses nothing that only
# PowerShell 7 has (as far as these rules reach). Plus the one construct
# that behaves differently in the two and that run_corvan.ps1 must avoid:
# a native program run by the call operator, whose standard error 5.1 turns
# into error records that $ErrorActionPreference = 'Stop' makes fatal.

using namespace System.Management.Automation.Language

function Test-CommandNamed([Ast]$Ast, [String[]]$Names) {
    $Ast -is [CommandAst] -and $Names -contains $Ast.GetCommandName()
}

function Test-HasParameter([CommandAst]$Command, [String[]]$Names) {
    foreach ($element in $Command.CommandElements) {
        if ($element -is [CommandParameterAst]) {
            foreach ($name in $Names) {
                # PowerShell takes any unambiguous prefix of a parameter's
                # name; three letters is taken as meant.
                if ($element.ParameterName.Length -ge 3 -and $name.StartsWith($element.ParameterName, 'OrdinalIgnoreCase')) {
                    return $true
                }
            }
        }
    }
    $false
}

$script:Rules = @(
    @{ Name = 'null-coalescing operators ?? and ??='; Test = {
            param($a)
            ($a -is [BinaryExpressionAst] -and $a.Operator -eq 'QuestionQuestion') -or
            ($a -is [AssignmentStatementAst] -and $a.Operator -eq 'QuestionQuestionEquals') } }
    @{ Name = 'null-conditional member access ?. and ?['; Test = {
            param($a)
            ($a -is [MemberExpressionAst] -and $a.NullConditional) -or ($a -is [IndexExpressionAst] -and $a.NullConditional) } }
    @{ Name = 'ternary operator ? :'; Test = { param($a) $a -is [TernaryExpressionAst] } }
    @{ Name = 'pipeline chain operators && and ||'; Test = { param($a) $a -is [PipelineChainAst] } }
    @{ Name = 'background operator & at the end of a pipeline'; Test = { param($a) $a -is [PipelineAst] -and $a.Background } }
    @{ Name = 'clean block'; Test = { param($a) $a -is [ScriptBlockAst] -and $null -ne $a.CleanBlock } }
    @{ Name = 'ForEach-Object -Parallel'; Test = {
            param($a) $a -is [CommandAst] -and (Test-HasParameter $a @('Parallel', 'ThrottleLimit')) -and
            @('ForEach-Object', 'foreach', '%') -contains $a.GetCommandName() } }
    @{ Name = 'ConvertFrom-Json -AsHashtable, -Depth, -NoEnumerate'; Test = {
            param($a) (Test-CommandNamed $a @('ConvertFrom-Json')) -and (Test-HasParameter $a @('AsHashtable', 'Depth', 'NoEnumerate')) } }
    @{ Name = 'Join-Path with more than one child'; Test = {
            param($a)
            if (-not (Test-CommandNamed $a @('Join-Path'))) { return $false }
            $values = @($a.CommandElements | Select-Object -Skip 1 | Where-Object { $_ -isnot [CommandParameterAst] })
            $values.Count -gt 2 -or (Test-HasParameter $a @('AdditionalChildPath')) } }
    @{ Name = 'automatic and preference variables of PowerShell 6 and 7 ($IsWindows, ...)'; Test = {
            param($a)
            $a -is [VariableExpressionAst] -and @('IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR', 'PSStyle',
                'PSNativeCommandUseErrorActionPreference', 'PSNativeCommandArgumentPassing',
                'EnabledExperimentalFeatures') -contains $a.VariablePath.UserPath } }
    @{ Name = 'cmdlets PowerShell 6 and 7 added'; Test = {
            param($a)
            Test-CommandNamed $a @('Join-String', 'Test-Json', 'Get-Error', 'Get-Uptime', 'Remove-Alias', 'Remove-Service',
                'ConvertFrom-Markdown', 'Show-Markdown', 'Get-MarkdownOption', 'Set-MarkdownOption', 'Get-SecureRandom',
                'ConvertTo-CliXml', 'ConvertFrom-CliXml', 'Get-PSSubsystem', 'Enable-ExperimentalFeature') } }
    @{ Name = '-AsByteStream and the utf8BOM/utf8NoBOM encodings'; Test = {
            param($a)
            ($a -is [CommandParameterAst] -and $a.ParameterName -eq 'AsByteStream') -or
            ($a -is [StringConstantExpressionAst] -and @('utf8BOM', 'utf8NoBOM') -contains $a.Value) } }
    @{ Name = 'Directory.CreateDirectory(path, security), which only .NET Framework has'; Test = {
            param($a)
            $a -is [InvokeMemberExpressionAst] -and $a.Member -is [StringConstantExpressionAst] -and
            $a.Member.Value -eq 'CreateDirectory' -and @($a.Arguments).Count -ge 2 -and
            $a.Expression -is [TypeExpressionAst] -and $a.Expression.TypeName.FullName -match '^(System\.)?(IO\.)?Directory$' } }
    @{ Name = 'GetAccessControl, SetAccessControl and DirectoryInfo.Create(security) as methods, which only .NET Framework has'; Test = {
            param($a)
            $a -is [InvokeMemberExpressionAst] -and -not $a.Static -and $a.Member -is [StringConstantExpressionAst] -and
            (@('GetAccessControl', 'SetAccessControl') -contains $a.Member.Value -or
             ($a.Member.Value -eq 'Create' -and @($a.Arguments).Count -eq 1)) } }
    @{ Name = 'ProcessStartInfo.ArgumentList, which .NET Framework lacks'; Test = {
            param($a)
            $a -is [MemberExpressionAst] -and -not $a.Static -and $a.Member -is [StringConstantExpressionAst] -and
            $a.Member.Value -eq 'ArgumentList' } }
    @{ Name = 'types .NET Framework lacks (System.Text.Json, semver, Range, Index, HashCode)'; Test = {
            param($a)
            $name = if ($a -is [TypeExpressionAst] -or $a -is [TypeConstraintAst]) { $a.TypeName.FullName } else { $null }
            $null -ne $name -and $name -match '^(System\.Text\.Json(\..*)?|semver|System\.Management\.Automation\.SemanticVersion|(System\.)?(Range|Index|HashCode))$' } }
    @{ Name = 'numeric literal suffixes u, y, s, n and binary literals 0b'; Test = {
            param($a)
            $a -is [ConstantExpressionAst] -and $a -isnot [StringConstantExpressionAst] -and
            $a.Extent.Text -match '(?i)^-?(0b[01]+|(0x[0-9a-f]+|[0-9.]+(e[+-]?[0-9]+)?)(u|ul|uy|y|s|us|n))$' } }
    @{ Name = 'the escape u{...} for a character in strings'; Test = {
            param($a)
            ($a -is [StringConstantExpressionAst] -or $a -is [ExpandableStringExpressionAst]) -and
            $a.StringConstantType -ne 'SingleQuoted' -and $a.StringConstantType -ne 'SingleQuotedHereString' -and
            $a.Extent.Text -cmatch '`u\{' } }
    @{ Name = 'String.Split with a string of several characters (.NET Framework splits at each of them)'; Test = {
            param($a)
            $a -is [InvokeMemberExpressionAst] -and $a.Member -is [StringConstantExpressionAst] -and $a.Member.Value -eq 'Split' -and
            @($a.Arguments).Count -ge 1 -and $a.Arguments[0] -is [StringConstantExpressionAst] -and $a.Arguments[0].Value.Length -gt 1 } }
    @{ Name = 'a native program run as a command (5.1 makes its standard error into errors)'; Test = {
            param($a)
            if ($a -isnot [CommandAst]) { return $false }
            $first = $a.CommandElements[0]
            if ($a.InvocationOperator -eq 'Ampersand' -or $a.InvocationOperator -eq 'Dot') {
                return $first -isnot [ScriptBlockExpressionAst]
            }
            $name = $a.GetCommandName()
            $null -ne $name -and $name -match '(\.(exe|com|bat|cmd)$|[\\/])' } }
)

function Get-Windows51Rule {
    $script:Rules | ForEach-Object { $_.Name }
}

function Find-Windows51Gap {
    # Every node of the script that breaks a rule: the rule's name, the line
    # and the text.
    param([Parameter(Mandatory = $true)][Ast]$Ast)
    foreach ($rule in $script:Rules) {
        $test = $rule.Test
        foreach ($node in $Ast.FindAll({ param($n) & $test $n }, $true)) {
            [PSCustomObject]@{ Rule = $rule.Name; Line = $node.Extent.StartLineNumber; Text = $node.Extent.Text }
        }
    }
}

Export-ModuleMember -Function Find-Windows51Gap, Get-Windows51Rule
