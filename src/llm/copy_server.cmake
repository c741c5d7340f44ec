# Copies llama-server into the resource folder when the set-up script has built it; without
# it the application still builds (the local engine then fails to start with a clear text).
if(EXISTS "${FROM}")
  file(COPY "${FROM}" DESTINATION "${TO}")
endif()
