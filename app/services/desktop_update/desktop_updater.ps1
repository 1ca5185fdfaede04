# Replaces the Tovira desktop application after it has exited: waits for it,
# stops what it left running, verifies a private copy of the installer, runs
# it silently, checks the installed version and starts the new application.
# Every step is recorded in the status file, which the application reports on
# its next start.
param(
    [Parameter(Mandatory = $true)][int]$MainPid,
    [Parameter(Mandatory = $true)][string]$PackagePath,
    [Parameter(Mandatory = $true)][string]$InstallDir,
    [Parameter(Mandatory = $true)][string]$ExePath,
    [Parameter(Mandatory = $true)][AllowEmptyString()][string]$ExpectedSha256,
    [Parameter(Mandatory = $true)][AllowEmptyString()][string]$ExpectedVersion,
    [string]$PublisherThumbprint = '',
    [Parameter(Mandatory = $true)][string]$AttemptId,
    [Parameter(Mandatory = $true)][string]$HandshakePath,
    [Parameter(Mandatory = $true)][string]$StatusPath,
    [Parameter(Mandatory = $true)][string]$LogPath
)

$ErrorActionPreference = 'Stop'
$script:Phase = 'startup'
$script:InstallerExitCode = $null
$Utf8NoBom = New-Object System.Text.UTF8Encoding($false)

function Write-UpdaterLog([string]$Message) {
    try {
        $line = (Get-Date).ToString('yyyy-MM-dd HH:mm:ss.fff') + ' ' + $Message + [Environment]::NewLine
        [System.IO.File]::AppendAllText($LogPath, $line, $Utf8NoBom)
    } catch {
        # A lost log line must not stop the update.
    }
}

function Write-UpdateStatus([string]$State, [string]$ErrorCode = '', [string]$Message = '', [bool]$FallbackStarted = $false) {
    try {
        $status = [ordered]@{
            schema           = 1
            attempt_id       = $AttemptId
            state            = $State
            target_version   = $ExpectedVersion
            phase            = $script:Phase
            error_code       = $ErrorCode
            message          = $Message
            fallback_started = $FallbackStarted
            updated_at       = [DateTime]::UtcNow.ToString('yyyy-MM-ddTHH:mm:ss.fffffffZ')
        }
        if ($null -ne $script:InstallerExitCode) {
            $status['installer_exit_code'] = $script:InstallerExitCode
        }
        $temporary = $StatusPath + '.tmp'
        [System.IO.File]::WriteAllText($temporary, (ConvertTo-Json -InputObject $status -Compress), $Utf8NoBom)
        Move-Item -LiteralPath $temporary -Destination $StatusPath -Force
    } catch {
        Write-UpdaterLog ('Status write failed: ' + $_.Exception.Message)
    }
}

function Get-DescendantIds([int]$RootId) {
    $all = @(Get-CimInstance Win32_Process | Select-Object ProcessId, ParentProcessId)
    $found = New-Object System.Collections.Generic.HashSet[int]
    $queue = New-Object System.Collections.Generic.Queue[int]
    $queue.Enqueue($RootId)
    while ($queue.Count -gt 0) {
        $parent = $queue.Dequeue()
        foreach ($process in $all) {
            if ($process.ParentProcessId -eq $parent -and $process.ProcessId -ne $PID -and $found.Add([int]$process.ProcessId)) {
                $queue.Enqueue([int]$process.ProcessId)
            }
        }
    }
    return $found
}

function Test-ProcessRunning([int]$Id) {
    return $null -ne (Get-Process -Id $Id -ErrorAction SilentlyContinue)
}

function Find-InstalledExecutable {
    $folders = @()
    foreach ($key in @('HKCU:\Software\Tovira', 'HKCU:\Software\Kelvra')) {
        $registered = (Get-ItemProperty -Path $key -Name InstallDir -ErrorAction SilentlyContinue).InstallDir
        if (-not [string]::IsNullOrWhiteSpace($registered)) {
            $folders += $registered
            break
        }
    }
    $folders += $InstallDir
    foreach ($folder in $folders) {
        foreach ($name in @('tovira.exe', 'kelvra.exe')) {
            $candidate = Join-Path $folder $name
            if (Test-Path -LiteralPath $candidate -PathType Leaf) {
                return $candidate
            }
        }
    }
    return $null
}

function Test-FolderWritable([string]$Folder) {
    try {
        if (-not (Test-Path -LiteralPath $Folder)) {
            New-Item -ItemType Directory -Path $Folder -Force | Out-Null
        }
        $probe = Join-Path $Folder '.tovira-update-write-test'
        [System.IO.File]::WriteAllText($probe, 'ok')
        Remove-Item -LiteralPath $probe -Force
        return $true
    } catch {
        return $false
    }
}

# A folder of this attempt that only this user can open: the installer is
# hashed, checked and run from a copy there, so the file that was checked is
# the file that runs, even when the download folder is not private.
function New-PrivateCopy([string]$Source) {
    $folder = Join-Path (Split-Path -Parent $StatusPath) ('package-' + $AttemptId)
    New-Item -ItemType Directory -Path $folder -Force | Out-Null
    $user = [System.Security.Principal.WindowsIdentity]::GetCurrent().User
    $acl = New-Object System.Security.AccessControl.DirectorySecurity
    $acl.SetAccessRuleProtection($true, $false)
    $rule = New-Object System.Security.AccessControl.FileSystemAccessRule($user, 'FullControl', 'ContainerInherit,ObjectInherit', 'None', 'Allow')
    $acl.AddAccessRule($rule)
    Set-Acl -LiteralPath $folder -AclObject $acl
    $copy = Join-Path $folder (Split-Path -Leaf $Source)
    Copy-Item -LiteralPath $Source -Destination $copy -Force
    return $copy
}

try {
    [System.IO.File]::WriteAllText($HandshakePath, $AttemptId, $Utf8NoBom)
    Write-UpdaterLog ('Updater started. pid=' + $PID + ' mainPid=' + $MainPid)
    Write-UpdaterLog 'Handoff acknowledged'
    Write-UpdateStatus 'started'

    $script:Phase = 'wait_for_main_exit'
    $descendants = New-Object System.Collections.Generic.HashSet[int]
    $mainGone = $false
    for ($i = 0; $i -lt 120; $i++) {
        foreach ($id in (Get-DescendantIds $MainPid)) { [void]$descendants.Add($id) }
        if (-not (Test-ProcessRunning $MainPid)) { $mainGone = $true; break }
        Start-Sleep -Milliseconds 250
    }
    if (-not $mainGone -and (Test-ProcessRunning $MainPid)) {
        throw 'Main process did not exit within 30 seconds'
    }

    $script:Phase = 'stop_child_processes'
    foreach ($id in $descendants) {
        try { Stop-Process -Id $id -Force -ErrorAction Stop } catch { }
    }
    for ($i = 0; $i -lt 20; $i++) {
        $left = @($descendants | Where-Object { Test-ProcessRunning $_ })
        if ($left.Count -eq 0) { break }
        Start-Sleep -Milliseconds 250
    }

    $script:Phase = 'verify_package'
    if (-not (Test-Path -LiteralPath $PackagePath -PathType Leaf)) { throw 'Installer package was not found' }
    if ($ExpectedSha256 -notmatch '^[0-9a-fA-F]{64}$') { throw 'Expected package SHA-256 is invalid' }
    $package = New-PrivateCopy $PackagePath
    $actual = (Get-FileHash -LiteralPath $package -Algorithm SHA256).Hash
    if ($actual -ine $ExpectedSha256) { throw 'Package SHA-256 mismatch' }
    if (-not [string]::IsNullOrWhiteSpace($PublisherThumbprint)) {
        $signature = Get-AuthenticodeSignature -LiteralPath $package
        if ($signature.Status -ne 'Valid' -or $null -eq $signature.SignerCertificate -or
            $signature.SignerCertificate.Thumbprint -ine $PublisherThumbprint) {
            throw 'Invalid update installer signature'
        }
    }

    $script:Phase = 'install'
    $elevate = -not (Test-FolderWritable $InstallDir)
    Write-UpdateStatus 'installer_started'
    $switches = @('/S', '/TOVIRA_EXPLICIT_INSTALL=1', ('/D=' + $InstallDir))
    if ($elevate) {
        $installer = Start-Process -FilePath $package -ArgumentList $switches -Verb RunAs -Wait -PassThru
    } else {
        $installer = Start-Process -FilePath $package -ArgumentList $switches -Wait -PassThru
    }
    $script:InstallerExitCode = [int]$installer.ExitCode
    if ($script:InstallerExitCode -ne 0) { throw ('Installer exited with code ' + $script:InstallerExitCode) }

    $script:Phase = 'verify_installation'
    $installed = Find-InstalledExecutable
    if ($null -eq $installed) { throw 'Installed Tovira executable was not found' }
    if (-not [string]::IsNullOrWhiteSpace($ExpectedVersion)) {
        $productVersion = (Get-Item -LiteralPath $installed).VersionInfo.ProductVersion
        $found = [Version](($productVersion -split '\+')[0].Trim())
        $expected = [Version]$ExpectedVersion.Trim()
        if ($found.Major -ne $expected.Major -or $found.Minor -ne $expected.Minor -or
            $found.Build -ne $expected.Build -or $found.Revision -gt 0) {
            throw ('Installed version mismatch: ' + $productVersion)
        }
    }

    $script:Phase = 'restart'
    Write-UpdateStatus 'restarting'
    $restarted = Start-Process -FilePath $installed -PassThru
    Start-Sleep -Seconds 2
    if ($restarted.HasExited) { throw ('Updated Tovira exited with code ' + $restarted.ExitCode) }

    $script:Phase = 'complete'
    Write-UpdateStatus 'succeeded'
    foreach ($file in @($package, $PackagePath)) {
        try { Remove-Item -LiteralPath $file -Force } catch { }
    }
    Write-UpdaterLog 'Updater finished successfully'
} catch {
    $message = if ($_.Exception) { $_.Exception.Message } else { [string]$_ }
    Write-UpdaterLog ('ERROR phase=' + $script:Phase + ': ' + $message)
    $fallbackStarted = $false
    foreach ($candidate in @($ExePath, (Find-InstalledExecutable))) {
        if ([string]::IsNullOrWhiteSpace($candidate) -or -not (Test-Path -LiteralPath $candidate -PathType Leaf)) { continue }
        try {
            Start-Process -FilePath $candidate | Out-Null
            $fallbackStarted = $true
            break
        } catch {
            Write-UpdaterLog ('Fallback launch failed: ' + $_.Exception.Message)
        }
    }
    Write-UpdateStatus 'failed' ($script:Phase + '_failed') $message $fallbackStarted
    exit 1
}
