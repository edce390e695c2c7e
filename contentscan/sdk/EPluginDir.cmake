# The plug-in directory below the installation root: rulebook.so, the EFMT
# and ESCAN plug-ins, their resource files and the scan-policy XML live
# there (the mail daemon's EPLUGIN_DIR).
set(TARVENS_EPLUGIN_DIR usr/local/lib/eplugins)
