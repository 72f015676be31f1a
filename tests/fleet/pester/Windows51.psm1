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

$script:Cmdlets = @{}
$script:Verbs = @((Get-Verb).Verb)
function Test-Cmdlet([String]$Name) {
    # A name PowerShell resolves to no application: a cmdlet, function or
    # alias here, or one of the form Verb-Noun with an approved verb (a
    # cmdlet of Windows alone, as Get-Acl is).
    if (-not $script:Cmdlets.ContainsKey($Name)) {
        $found = @(Get-Command -Name $Name -ErrorAction Ignore)
        $script:Cmdlets[$Name] = if ($found.Count -gt 0) {
            @($found | Where-Object { $_.CommandType -eq 'Application' }).Count -eq 0
        } else {
            $Name -match '^([A-Za-z]+)-[A-Za-z]+$' -and $script:Verbs -contains $Matches[1]
        }
    }
    $script:Cmdlets[$Name]
}

$script:Root = $null
$script:Defined = @()
function Get-DefinedFunction([Ast]$Ast) {
    # The functions the whole script defines, whichever node is asked about
    # (found once for the script being looked at).
    $root = $Ast
    while ($null -ne $root.Parent) { $root = $root.Parent }
    if (-not [Object]::ReferenceEquals($root, $script:Root)) {
        $script:Defined = @($root.FindAll({ param($n) $n -is [FunctionDefinitionAst] }, $true) | ForEach-Object { $_.Name })
        $script:Root = $root
    }
    $script:Defined
}

function Test-StaticCall([Ast]$Ast, [String]$TypePattern, [String[]]$Members) {
    $Ast -is [InvokeMemberExpressionAst] -and $Ast.Static -and $Ast.Member -is [StringConstantExpressionAst] -and
    $Members -contains $Ast.Member.Value -and $Ast.Expression -is [TypeExpressionAst] -and
    $Ast.Expression.TypeName.FullName -match $TypePattern
}

# Parameters PowerShell 6 and 7 added to cmdlets both have.
$script:NewParameters = @{
    'Split-Path' = @('LeafBase', 'Extension'); 'Sort-Object' = @('Top', 'Bottom'); 'Get-Date' = @('AsUTC')
    'ConvertTo-Json' = @('AsArray', 'EnumsAsStrings', 'EscapeHandling'); 'Get-Content' = @('AsByteStream')
    'Test-Connection' = @('TargetName', 'Ping', 'TcpPort', 'Traceroute'); 'Select-String' = @('NoEmphasis', 'Raw')
    'Invoke-WebRequest' = @('SkipCertificateCheck', 'Resume', 'SslProtocol'); 'Start-Process' = @('Environment')
}
# Cmdlets whose default encoding differs, and those of them that write.
$script:EncodingCmdlets = @('Out-File', 'Set-Content', 'Add-Content', 'Get-Content', 'Export-Csv', 'Import-Csv', 'Tee-Object', 'Select-String')
$script:WritingCmdlets = @('Out-File', 'Set-Content', 'Add-Content', 'Export-Csv', 'Tee-Object')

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
            if ($null -eq $name) { return $false }
            # Text run as a command: what it runs is not known here.
            if (@('Invoke-Expression', 'iex') -contains $name) { return $true }
            if ($name -match '(\.(exe|com|bat|cmd)$|[\\/])') { return $true }
            -not ((Get-DefinedFunction $a) -contains $name) -and -not (Test-Cmdlet $name) } }
    @{ Name = 'parameters PowerShell 6 and 7 added (Split-Path -LeafBase, Sort-Object -Top, Get-Date -AsUTC, ConvertTo-Json -AsArray, ...)'; Test = {
            param($a)
            if ($a -isnot [CommandAst]) { return $false }
            $name = $a.GetCommandName()
            $null -ne $name -and $script:NewParameters.ContainsKey($name) -and (Test-HasParameter $a $script:NewParameters[$name]) } }
    @{ Name = 'a default encoding (Out-File, Set-Content, Get-Content, Export-Csv, ... without -Encoding; > and >>)'; Test = {
            param($a)
            ($a -is [FileRedirectionAst]) -or
            ($a -is [CommandAst] -and $script:EncodingCmdlets -contains $a.GetCommandName() -and
             -not (Test-HasParameter $a @('Encoding', 'AsByteStream'))) } }
    @{ Name = '-Encoding UTF8 on a cmdlet that writes (a byte order mark in 5.1 only)'; Test = {
            param($a)
            if ($a -isnot [CommandAst] -or $script:WritingCmdlets -notcontains $a.GetCommandName()) { return $false }
            $elements = @($a.CommandElements)
            for ($i = 0; $i -lt $elements.Count; $i++) {
                $e = $elements[$i]
                if ($e -is [CommandParameterAst] -and $e.ParameterName.Length -ge 3 -and 'Encoding'.StartsWith($e.ParameterName, 'OrdinalIgnoreCase')) {
                    $value = if ($null -ne $e.Argument) { $e.Argument } elseif ($i + 1 -lt $elements.Count) { $elements[$i + 1] } else { $null }
                    if ($null -ne $value -and $value.Extent.Text.Trim('''', '"') -match '^utf-?8$') { return $true }
                }
            }
            $false } }
    @{ Name = '[Text.Encoding]::Default (ANSI in 5.1, UTF-8 in 7)'; Test = {
            param($a)
            $a -is [MemberExpressionAst] -and $a.Static -and $a.Member -is [StringConstantExpressionAst] -and
            $a.Member.Value -eq 'Default' -and $a.Expression -is [TypeExpressionAst] -and
            $a.Expression.TypeName.FullName -match '^(System\.)?(Text\.)?Encoding$' } }
    @{ Name = 'Path methods .NET Framework lacks (GetRelativePath, IsPathFullyQualified, Join, ...)'; Test = {
            param($a)
            Test-StaticCall $a '^(System\.)?(IO\.)?Path$' @('GetRelativePath', 'IsPathFullyQualified', 'Join', 'TrimEndingDirectorySeparator',
                'EndsInDirectorySeparator', 'Exists') } }
    @{ Name = 'Path methods that .NET Framework lets throw on "<>| and control characters'; Test = {
            param($a)
            Test-StaticCall $a '^(System\.)?(IO\.)?Path$' @('GetFileName', 'Combine', 'IsPathRooted', 'GetDirectoryName', 'GetFullPath',
                'GetExtension', 'ChangeExtension', 'HasExtension', 'GetFileNameWithoutExtension', 'GetPathRoot') } }
    @{ Name = 'Process.Kill($true) and WaitForExitAsync, which .NET Framework lacks'; Test = {
            param($a)
            $a -is [InvokeMemberExpressionAst] -and -not $a.Static -and $a.Member -is [StringConstantExpressionAst] -and
            (($a.Member.Value -eq 'Kill' -and $null -ne $a.Arguments -and $a.Arguments.Count -ge 1) -or $a.Member.Value -eq 'WaitForExitAsync') } }
    @{ Name = 'StandardInput.Close() (.NET Framework writes the encoding''s preamble first)'; Test = {
            param($a)
            $a -is [InvokeMemberExpressionAst] -and $a.Member -is [StringConstantExpressionAst] -and
            @('Close', 'Dispose', 'Flush', 'Write', 'WriteLine') -contains $a.Member.Value -and
            $a.Expression -is [MemberExpressionAst] -and $a.Expression.Member -is [StringConstantExpressionAst] -and
            $a.Expression.Member.Value -eq 'StandardInput' } }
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
