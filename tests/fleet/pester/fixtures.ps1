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
