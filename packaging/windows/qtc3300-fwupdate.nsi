; The Windows installer: both programs under Program Files, a Start menu entry for the
; window and an uninstaller, registered with Windows' list of programs. `/S` installs
; (and the uninstaller's `/S` removes) without a question, for fleet tools; `/D=DIR`
; names another folder. Built by the build's `installer` target, which defines VERSION,
; SOURCE (the folder of the two program files) and OUTFILE.
; A 64-bit installer, as the programs are: it runs where they run.
Target amd64-unicode

!ifndef VERSION | SOURCE | OUTFILE
  !error "VERSION, SOURCE and OUTFILE must be defined"
!endif

!define NAME "QTC3300 FWUpdate"
!define REGKEY "Software\${NAME}"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NAME}"

Name "${NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${NAME}"
InstallDirRegKey HKLM "${REGKEY}" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  ; The programs are 64-bit: their entries go to the 64-bit view of the registry.
  SetRegView 64
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${SOURCE}\qtc3300-fwupdate.exe"
  File "${SOURCE}\qtc3300-fwupdate-cli.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\${NAME}"
  CreateShortcut "$SMPROGRAMS\${NAME}\${NAME}.lnk" "$INSTDIR\qtc3300-fwupdate.exe"
  WriteRegStr HKLM "${REGKEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayIcon" "$INSTDIR\qtc3300-fwupdate.exe"
  WriteRegStr HKLM "${UNINSTKEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTKEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTKEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTKEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTKEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  Delete "$INSTDIR\qtc3300-fwupdate.exe"
  Delete "$INSTDIR\qtc3300-fwupdate-cli.exe"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: result files and the history kept beside the programs stay.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${NAME}\${NAME}.lnk"
  RMDir "$SMPROGRAMS\${NAME}"
  DeleteRegKey HKLM "${UNINSTKEY}"
  DeleteRegKey HKLM "${REGKEY}"
SectionEnd
