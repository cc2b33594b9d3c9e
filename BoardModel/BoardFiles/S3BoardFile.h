// The S3 and SMM parties in board files: the s3-save section, the script
// steps of the ready-to-lock protocol and the table creator, and the S3 part
// of the report.
#pragma once
#include "BoardFiles/BoardFileReader.h"

struct ScriptContext;

void ApplyS3SaveSection(const BoardFileReader &Reader, const YAML::Node &Section, Board &Target);
// Script steps: the ready-to-lock protocol is installed; a table creator
// stores a new S3 save table in the shared record.
void SmmReadyToLockStep(ScriptContext &Context, const ScriptStep &Step);
void CreateS3TableStep(ScriptContext &Context, const ScriptStep &Step);
// Refuses a create-s3-table step whose table the creator could not make.
void CheckCreateS3TableStep(const BoardFileReader &Reader, const ScriptStep &Step, const Board &Target);
// Adds the S3 and SMM facts of a finished boot to the report.
void ReportS3Save(ScriptContext &Context);
